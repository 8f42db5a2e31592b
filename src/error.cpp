/*
 * Joins an error's frames, outermost first, with ": " between them.
 */
#include "error.hpp"

namespace vorlix {

std::string Error::chain() const {
    std::string out = frames_.front();
    for (std::size_t i = 1; i < frames_.size(); ++i) {
        out += ": ";
        out += frames_[i];
    }
    return out;
}

}  // namespace vorlix
