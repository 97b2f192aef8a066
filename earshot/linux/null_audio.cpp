/*
 * Gives out UUIDs from the shared random generator.
 */
#include "null_audio.h"

#include "common/linux/random_uuid.h"

namespace earshot::linux_backend {

std::string NullAudioHardware::freshUUID() {
  return common::randomUuid();
}

}  // namespace earshot::linux_backend
