#include "strings.hpp"

#include <glib.h>

namespace vorlix {

namespace {
// GLib's space class plus NEXT LINE, which GLib counts as a control.
bool is_unicode_space(gunichar c) { return c == 0x85 || g_unichar_isspace(c); }
}  // namespace

std::string_view trim_unicode_space(std::string_view utf8) {
    const char* begin = utf8.data();
    const char* end = begin + utf8.size();
    while (begin < end && is_unicode_space(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
    while (end > begin) {
        const char* last = g_utf8_find_prev_char(begin, end);
        if (last == nullptr || !is_unicode_space(g_utf8_get_char(last))) break;
        end = last;
    }
    return {begin, static_cast<std::size_t>(end - begin)};
}

}  // namespace vorlix
