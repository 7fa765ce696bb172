#pragma once
// How a benchmark reads or drives the node's managers as the protocol
// thread would: the function runs on that thread's next pass and the caller
// waits for its result. Only while the protocol thread runs.

#include <functional>
#include <future>
#include <memory>

#include "core/trans_thread.h"

namespace zel_ru2d {
namespace bench {

template <class T>
T onProtocolThread(std::function<T()> fn) {
    auto done = std::make_shared<std::promise<T>>();
    std::future<T> result = done->get_future();
    TransThread::instance()->post([fn, done] { done->set_value(fn()); });
    return result.get();
}

}  // namespace bench
}  // namespace zel_ru2d
