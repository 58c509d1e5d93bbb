// SPDX-License-Identifier: MIT
#include "cli.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

// Runs the built program as a child process and collects its exit status and both output streams
// through temporary files, which are read back whole once the child has ended. A mailbox given as
// bytes is first written to a file of its own, removed after the run.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<char *> argvof(const std::vector<std::string> &args, std::vector<std::string> *store)
{
    store->assign(1, PARTJOIN_BIN);
    store->insert(store->end(), args.begin(), args.end());
    std::vector<char *> argv;
    // Pointers are taken only once store is complete, since growing it could move the strings.
    for (std::string &a : *store)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

outcome runcli(const std::vector<std::string> &args, stdoutto where, const char *tmpdir)
{
    std::string outpath = tempfile(""), errpath = tempfile("");
    std::vector<std::string> store;
    std::vector<char *> argv = argvof(args, &store);

    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Without O_CREAT the file must already exist, so tempfile has to come first.
        int err = open(errpath.c_str(), O_WRONLY | O_TRUNC);
        dup2(err, 2);
        if (where == stdoutto::closed) {
            close(1);
        } else {
            int out = open(where == stdoutto::devfull ? "/dev/full" : outpath.c_str(), O_WRONLY | O_TRUNC);
            dup2(out, 1);
            close(out);
        }
        close(err);
        if (tmpdir)
            setenv("TMPDIR", tmpdir, 1);
        execv(argv[0], argv.data());
        // Reached only when execv fails; _exit skips the exit handlers and stdio buffers inherited
        // from the parent.
        _exit(127);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    outcome r;
    // A child killed by signal 11 gives 139.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.out = slurp(outpath);
    r.err = slurp(errpath);
    unlink(outpath.c_str());
    unlink(errpath.c_str());
    return r;
}

outcome runon(const std::string &mailbox, const std::string &file, bool verbose, stdoutto where, bool mbox)
{
    std::string path = tempfile(mailbox);
    std::vector<std::string> args{file, path};
    if (mbox)
        args.insert(args.begin(), "--mbox");
    if (verbose)
        args.push_back("-v");
    outcome r = runcli(args, where);
    unlink(path.c_str());
    return r;
}
