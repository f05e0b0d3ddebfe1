#pragma once
// The shadow sync's entry, the Sysparts mode "shadowSync": pipe logging; its environment
// (ZANTH_IVREL_HTTP_ENDPOINT, MY_FUNCTION_ZRN, SHADOW_FUNCTION_ZRN and FG_SHADOW_SYNC, all
// required: FATAL and status 1 without); the sync list from the group's shadow-sync extract;
// the sync manager with its store and the cloud client; then the manager runs until SIGTERM.
#include "components/shadowsync/book_keeper.h"

namespace fg::components::shadowsync {

void Main();

// The thing names of the sync list in the file FG_SHADOW_SYNC names. An unreadable or
// unparsable file, or a thing ZRN of another form, ends the process (FATAL, status 1).
fg::components::shadowsync::Set loadShadowToSync();

}  // namespace fg::components::shadowsync
