// SPDX-License-Identifier: MIT
// Mail directories: a Maildir (cur/ and new/, one message a file, in
// order of the delivery time that leads each name) and an MH folder or
// news spool (files named by number, in numeric order).

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include "partjoin.h"

namespace {

bool isdir(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A name's file in dir is a regular file: from the directory entry where
// it says, else from the file.
bool isregularentry(const std::string &dir, const struct dirent *e)
{
#ifdef DT_REG
    if (e->d_type == DT_REG)
        return true;
    if (e->d_type != DT_UNKNOWN && e->d_type != DT_LNK)
        return false;
#endif
    struct stat st;
    return stat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The number its leading digits make, saturated; 0 when it has none.
unsigned long long leadingnumber(std::string_view name)
{
    unsigned long long n = 0;
    for (char c : name) {
        if (c < '0' || c > '9')
            break;
        n = n > (~0ull - 9) / 10 ? ~0ull : n * 10 + static_cast<unsigned long long>(c - '0');
    }
    return n;
}

// Names in the order their writers count: runs of digits compare as
// numbers (M99 before M100, as Maildir writers don't pad them), the rest
// byte by byte.
bool namebefore(std::string_view a, std::string_view b)
{
    std::size_t i = 0, j = 0;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && digit(a[ei]))
                ei++;
            while (ej < b.size() && digit(b[ej]))
                ej++;
            std::size_t zi = a.find_first_not_of('0', i), zj = b.find_first_not_of('0', j);
            zi = std::min(zi, ei);
            zj = std::min(zj, ej);
            if (ei - zi != ej - zj)
                return ei - zi < ej - zj;
            if (int c = a.substr(zi, ei - zi).compare(b.substr(zj, ej - zj)))
                return c < 0;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j])
                return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
            i++;
            j++;
        }
    }
    if (a.size() - i != b.size() - j)
        return a.size() - i < b.size() - j;
    return a < b;
}

// A message file: the paths are kept one after another, each ended by a
// NUL, in one arena for all of them.
struct entry {
    unsigned long long key;  // the delivery time or number that leads its name
    std::size_t path;        // where its path begins in the arena
    std::size_t name;        // and its name, past the directory
};

// The regular files of dir that keep says to keep, their paths appended to
// arena; 0 when it can't be read.
template <class Keep>
int readentries(const std::string &dir, Keep keep, std::string *arena, std::vector<entry> *found)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return 0;
    while (const struct dirent *e = readdir(d)) {
        std::string_view name = e->d_name;
        if (!keep(name) || !isregularentry(dir, e))
            continue;
        std::size_t at = arena->size();
        arena->append(dir).append("/").append(name).push_back('\0');
        found->push_back({leadingnumber(name), at, at + dir.size() + 1});
    }
    closedir(d);
    return 1;
}

}  // namespace

int listoperands(char *const *args, int n, std::string *store, std::vector<operand> *ops, char *why)
{
    struct planned {
        std::int32_t group;
        const char *path;       // a plain file's, or null: a message file's
        std::size_t at;         // then where its path begins in store
        const char *dirform;
    };
    std::vector<planned> plan;
    std::vector<entry> found;
    store->clear();
    for (std::int32_t g = 0; g < n; g++) {
        std::string dir = args[g];
        if (!isdir(dir)) {
            plan.push_back({g, args[g], 0, nullptr});
            continue;
        }
        found.clear();
        const char *form;
        bool readable;
        if (isdir(dir + "/cur") || isdir(dir + "/new")) {
            form = "Maildir";
            auto visible = [](std::string_view name) { return name[0] != '.'; };
            readable = (!isdir(dir + "/cur") || readentries(dir + "/cur", visible, store, &found)) &&
                       (!isdir(dir + "/new") || readentries(dir + "/new", visible, store, &found));
        } else {
            form = "MH";
            auto numbered = [](std::string_view name) { return name.find_first_not_of("0123456789") == std::string_view::npos; };
            readable = readentries(dir, numbered, store, &found);
            struct stat st;
            bool sequences = stat((dir + "/.mh_sequences").c_str(), &st) == 0;
            if (readable && found.empty() && !sequences) {
                std::snprintf(why, WHYLEN, "\"%s\" is not a mail directory (Maildir or MH)", args[g]);
                return 0;
            }
        }
        if (!readable) {
            std::snprintf(why, WHYLEN, "error reading \"%s\": %s", args[g], std::strerror(errno));
            return 0;
        }
        const std::string &names = *store;
        std::sort(found.begin(), found.end(), [&names](const entry &a, const entry &b) {
            return a.key != b.key ? a.key < b.key : namebefore(names.c_str() + a.name, names.c_str() + b.name);
        });
        for (const entry &e : found)
            plan.push_back({g, nullptr, e.path, form});
    }
    // The paths are taken once store holds them all: it moves them no more.
    ops->assign(plan.size(), operand{});
    for (std::size_t k = 0; k < plan.size(); k++) {
        operand &o = (*ops)[k];
        o.group = plan[k].group;
        o.message = plan[k].path == nullptr;
        o.dirform = plan[k].dirform;
        o.path = o.message ? store->c_str() + plan[k].at : plan[k].path;
    }
    return 1;
}
