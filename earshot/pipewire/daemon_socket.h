// Whether a PipeWire daemon can be listening, looked at without the client library.
#pragma once

namespace earshot::pipewire {

// False when the socket that the client library would connect to is not there (the names it
// would try: PIPEWIRE_REMOTE or "pipewire-0", in PIPEWIRE_RUNTIME_DIR, XDG_RUNTIME_DIR or
// USERPROFILE, then /run/pipewire).
bool daemonSocketPresent();

}  // namespace earshot::pipewire
