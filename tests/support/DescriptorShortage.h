#pragma once

// A process out of descriptors, for tests that run alone in their process or restore it before others run.

#include <sys/resource.h>

#include <cstddef>
#include <vector>

namespace loopback {

// Uses up every descriptor number below a lowered soft limit but `spare` of them; gives them back and
// restores the limit on release.
class DescriptorExhaustion {
public:
    explicit DescriptorExhaustion(std::size_t spare = 0);
    ~DescriptorExhaustion() { release(); }
    DescriptorExhaustion(const DescriptorExhaustion&) = delete;
    DescriptorExhaustion& operator=(const DescriptorExhaustion&) = delete;

    // The limit first: a listener may accept the moment a number frees up, and must then find room.
    void release();

private:
    rlimit original_{};
    std::vector<int> held_;
};

} // namespace loopback
