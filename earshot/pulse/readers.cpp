// Ending the readers of the capture devices a run removes (reader_plan.h).
#include <pulse/pulseaudio.h>

#include "pulse_audio.h"
#include "reader_plan.h"

namespace earshot::pulse {

// Lists the record streams afresh, lets `readersToEnd` pick those on the devices about to go, and
// kills them. It waits for the kills, so that `sweep` unloads modules only afterwards.
void PulseBackend::endReaders(const std::vector<std::uint32_t>& modules,
                              const std::vector<Source>& sources) {
  std::vector<SourceOutput> outputs;
  wait(pa_context_get_source_output_info_list(
      context_,
      [](pa_context*, const pa_source_output_info* info, int eol, void* data) {
        if (eol == 0 && info) {
          static_cast<std::vector<SourceOutput>*>(data)->push_back({info->index, info->source});
        }
      },
      &outputs));
  std::vector<pa_operation*> kills;
  for (std::uint32_t reader : readersToEnd(outputs, sources, modules)) {
    kills.push_back(pa_context_kill_source_output(context_, reader, nullptr, nullptr));
  }
  // The kills are all requested first and then awaited together, not one at a time.
  waitAll(kills);
}

}  // namespace earshot::pulse
