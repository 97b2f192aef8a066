// earshot over the real backend that connects, with one call failing as a server can fail it:
// the call named by EARSHOT_FAIL (createTap, createCaptureDevice, destroyCaptureDevice or
// destroyTap) is not passed on and reports kInjectedFault. With EARSHOT_FAIL=outputGone the
// capture device is asked for with an output that names no device, as when the default output
// goes between the listing and the device. Whatever fails, nothing of the run may be left on
// the server once it has ended.
#include <cstdlib>
#include <string>

#include "earshot/backend_wrapper.h"
#include "earshot/linux/entry.h"

namespace {

using earshot::AudioObjectID;
using earshot::OSStatus;

constexpr OSStatus kInjectedFault = -1000;

class FailingBackend : public earshot::BackendWrapper {
 public:
  FailingBackend(std::unique_ptr<earshot::AudioBackend> target, std::string call)
      : BackendWrapper(std::move(target)), call_(std::move(call)) {}

  OSStatus createTap(const earshot::TapSpec& spec, AudioObjectID& tap) override {
    return call_ == "createTap" ? kInjectedFault : BackendWrapper::createTap(spec, tap);
  }
  OSStatus destroyTap(AudioObjectID tap) override {
    return call_ == "destroyTap" ? kInjectedFault : BackendWrapper::destroyTap(tap);
  }
  OSStatus createCaptureDevice(const earshot::CaptureDeviceSpec& spec,
                               AudioObjectID& device) override {
    if (call_ == "outputGone" && !spec.outputUid.empty()) {
      earshot::CaptureDeviceSpec gone = spec;
      gone.outputUid = "quillmere.output.gone";
      return BackendWrapper::createCaptureDevice(gone, device);
    }
    return call_ == "createCaptureDevice" ? kInjectedFault
                                          : BackendWrapper::createCaptureDevice(spec, device);
  }
  OSStatus destroyCaptureDevice(AudioObjectID device) override {
    return call_ == "destroyCaptureDevice" ? kInjectedFault
                                           : BackendWrapper::destroyCaptureDevice(device);
  }

 private:
  std::string call_;
};

}  // namespace

int main(int argc, char** argv) {
  const char* call = std::getenv("EARSHOT_FAIL");
  return earshot::linux_backend::runEarshot(
      argc, argv,
      [call](std::unique_ptr<earshot::AudioBackend> opened) {
        return std::make_unique<FailingBackend>(std::move(opened), call ? call : "");
      },
      EARSHOT_MODULE_DIR);
}
