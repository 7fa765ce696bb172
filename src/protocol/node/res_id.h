#pragma once
// The resource id (`resId`) names a cache file and its prefix directory, but it
// arrives from the dispatcher and from any peer. The messages only carry it;
// every path that turns an id into a file name, a directory or a lookup key
// must pass it through isValidResId first and refuse the request otherwise.
// No state; any thread.

#include <cstddef>
#include <string>

namespace zel_ru2d {
inline namespace seednode {

// Every id the cache can hold is exactly this long: the cache file header
// stores the id in a fixed 40-byte field and refuses any other length.
constexpr std::size_t kResIdLength = 40;

// True when `resId` is exactly kResIdLength hexadecimal digits (either case).
// That is the only shape a cache file name can have (the cache tree keeps
// hexadecimal names only), and it is a safe single path component: never
// empty, no "/", no NUL or control byte, never "." or "..".
bool isValidResId(const std::string& resId);

}  // namespace seednode
}  // namespace zel_ru2d
