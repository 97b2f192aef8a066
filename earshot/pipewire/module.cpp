// The PipeWire backend's module.
#include "earshot/linux/backend_module.h"
#include "earshot/pipewire/pipewire_backend.h"

EARSHOT_BACKEND_MODULE(earshot::pipewire::open)
