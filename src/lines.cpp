// SPDX-License-Identifier: MIT
#include "lines.h"

#include <algorithm>
#include <cstring>

void skipline(textstream *pf)
{
    // A line can span several raw pieces: one without a newline is dropped whole and the next
    // fetched, until a newline or an empty piece ends the loop.
    for (std::string_view r = tsraw(pf); !r.empty(); r = tsraw(pf)) {
        if (const void *nl = std::memchr(r.data(), '\n', r.size())) {
            tsskip(pf, static_cast<std::size_t>(static_cast<const char *>(nl) - r.data()) + 1);
            return;
        }
        tsskip(pf, r.size());
    }
}

std::size_t readhead(textstream *pf, char *dst, std::size_t cap, bool skiprest)
{
    std::size_t n = 0;
    while (n < cap) {
        std::string_view w = tswindow(pf, cap - n);
        if (w.empty())
            return n;
        // Caps the copy at the room left in dst, however long the window is.
        std::size_t k = std::min(w.size(), cap - n);
        const void *nl = std::memchr(w.data(), '\n', k);
        if (nl)
            k = static_cast<std::size_t>(static_cast<const char *>(nl) - w.data()) + 1;
        std::memcpy(dst + n, w.data(), k);
        tsskip(pf, k);
        n += k;
        if (nl)
            return n;
    }
    // Reached only when cap bytes held no newline; one copied as the last byte has returned above,
    // so the next line isn't skipped.
    if (skiprest)
        skipline(pf);
    return n;
}

std::size_t matchtext(textstream *pf, std::string_view text)
{
    std::size_t i = 0;
    for (; i < text.size(); i++) {
        std::string_view w = tswindow(pf);
        if (w.empty() || w[0] != text[i])
            break;
        // Matched bytes stay consumed after a mismatch: "From" against "Fred" returns 2, with "e"
        // next.
        tsskip(pf, 1);
    }
    return i;
}

int beginshere(textstream *pf, std::string_view text)
{
    // Stored bytes without CR are the delivered ones, cut at a Ctrl-Z,
    // which text doesn't hold.
    std::string_view r = tsahead(pf, text.size());
    if (r.size() == text.size() && r.find('\r') == std::string_view::npos)
        return r == text;
    std::string_view w = tswindow(pf, text.size());
    std::size_t k = std::min(w.size(), text.size());
    if (w.substr(0, k) != text.substr(0, k))
        return 0;
    // "Fr" against "From" gives -1, as does an empty window; "Fx" has already given 0.
    return k == text.size() ? 1 : -1;
}
