// Fresh result memory, its pages mapped in one call.
#pragma once

#include <cstddef>

namespace tessivo::kernels {

// Before a kernel writes a new result array at `p` (`bytes` long): when its first whole page
// turns out never touched (the store to it took a page fault), maps the rest of its pages in
// one system call in place of a fault each. Memory already in use costs a store and two
// reads of the time-stamp counter. Only timing changes: the bytes are the kernel's to write.
void map_fresh_pages(void* p, std::size_t bytes) noexcept;

}  // namespace tessivo::kernels
