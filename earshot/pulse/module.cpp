// The PulseAudio backend's module.
#include "earshot/linux/backend_module.h"
#include "earshot/pulse/pulse_audio.h"

EARSHOT_BACKEND_MODULE(earshot::pulse::open)
