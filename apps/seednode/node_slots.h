#pragma once
// The managers and worker threads that seednode's transport manager owns
// beyond its core singletons, registered before TransMgr::create().

namespace zel_ru2d {

void registerNodeSlots();

}  // namespace zel_ru2d
