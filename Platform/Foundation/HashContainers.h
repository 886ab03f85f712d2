#pragma once
// Helpers for the standard hash containers.

namespace Foundation {

// Empties a hash container and lets a large bucket array go with its
// elements. clear() keeps the buckets and zeroes every one of them, so a set
// that once held a whole library would make each later clear (once per pick)
// cost as much as the library is large.
template <class HashContainer>
void clearReleasingBuckets(HashContainer& container) {
    if (container.bucket_count() > 64)
        HashContainer().swap(container);
    else
        container.clear();
}

}  // namespace Foundation
