/* The program at the head of the package file: it mounts the file system appended to its own ELF image in a
 * private folder with FUSE, runs AppRun from it with the given arguments, and unmounts once that ends.
 * "--appimage-extract" unpacks the file system into ./squashfs-root instead, for machines without FUSE. */
#define _GNU_SOURCE
/* Selects version 3.2 of the FUSE API for the squashfuse headers. */
#define FUSE_USE_VERSION 32

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <squashfuse/ll.h>
#include <squashfuse/squashfuse.h>

#include "elf_end.h"

#define EXTRACT_FOLDER "squashfs-root"

/* Holds the pid of the AppRun child for the signal handler; it stays zero until that child is
   forked, so signals that arrive earlier are dropped. */
static volatile sig_atomic_t app_pid = 0;

/* Passes SIGINT, SIGTERM and SIGHUP on to AppRun so that it can shut down by itself. */
static void forward_signal(int signal_number) {
    if (app_pid > 0) kill(app_pid, signal_number);
}

/* Copies a file in 64 KiB chunks into a new path that must not exist yet (O_EXCL), is created 0600
   and gets its stored mode only after every byte is written. Returns 0 only when all bytes were
   written, the mode was set and close succeeded. */
static int extract_file(sqfs* fs, sqfs_inode* inode, const char* path, mode_t mode) {
    int out = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) return -1;
    static char buffer[1 << 16];
    sqfs_off_t done = 0;
    const sqfs_off_t total = (sqfs_off_t)inode->xtra.reg.file_size;
    while (done < total) {
        sqfs_off_t size = total - done < (sqfs_off_t)sizeof buffer ? total - done : (sqfs_off_t)sizeof buffer;
        /* A failed or empty read ends the loop, and the done == total check below then reports the
           failure. */
        if (sqfs_read_range(fs, inode, done, &size, buffer) != SQFS_OK || size <= 0) break;
        if (write(out, buffer, (size_t)size) != (ssize_t)size) break;
        done += size;
    }
    int status = done == total && fchmod(out, mode) == 0 ? 0 : -1;
    if (close(out) != 0) status = -1;
    return status;
}

/* Walks the squashfs tree from its root and rebuilds it under EXTRACT_FOLDER; a failing entry is
   counted and the walk goes on. Returns 1 if any entry failed or the traversal ended with an
   error. */
static int extract(const char* image, off_t offset) {
    sqfs fs;
    if (sqfs_open_image(&fs, image, (size_t)offset) != SQFS_OK) return 1;
    if (mkdir(EXTRACT_FOLDER, 0755) != 0 && errno != EEXIST) {
        perror(EXTRACT_FOLDER);
        return 1;
    }
    sqfs_traverse walk;
    if (sqfs_traverse_open(&walk, &fs, sqfs_inode_root(&fs)) != SQFS_OK) return 1;
    sqfs_err err = SQFS_OK;
    int failures = 0;
    while (sqfs_traverse_next(&walk, &err)) {
        /* dir_end marks the step back out of a directory after its contents, so there is nothing
           to create. */
        if (walk.dir_end) continue;
        char path[PATH_MAX];
        /* A path that does not fit in PATH_MAX is counted as a failure rather than cut short. */
        if (snprintf(path, sizeof path, "%s/%s", EXTRACT_FOLDER, walk.path) >= (int)sizeof path) {
            ++failures;
            continue;
        }
        sqfs_inode inode;
        if (sqfs_inode_get(&fs, &inode, sqfs_dentry_inode(&walk.entry)) != SQFS_OK) {
            ++failures;
            continue;
        }
        const mode_t permissions = inode.base.mode & 07777;
        int ok = 0;
        switch (sqfs_mode(inode.base.inode_type) & S_IFMT) {
            case S_IFDIR:
                /* Directories get owner rwx added to their stored mode (0555 becomes 0755) so that
                   their contents can still be written; an existing folder is reused. */
                ok = (mkdir(path, 0700) == 0 || errno == EEXIST) && chmod(path, permissions | 0700) == 0;
                break;
            case S_IFREG:
                ok = extract_file(&fs, &inode, path, permissions) == 0;
                break;
            case S_IFLNK: {
                char target[PATH_MAX];
                size_t size = sizeof target;
                /* The link target is written as stored, without being resolved. */
                ok = sqfs_readlink(&fs, &inode, target, &size) == SQFS_OK && symlink(target, path) == 0;
                break;
            }
            default:
                ok = 1; /* devices and pipes have no place in a package */
        }
        if (!ok) {
            fprintf(stderr, "cannot extract %s: %s\n", path, strerror(errno));
            ++failures;
        }
    }
    sqfs_traverse_close(&walk);
    sqfs_destroy(&fs);
    return err != SQFS_OK || failures ? 1 : 0;
}

/* fsname is one mount option: its commas and backslashes are escaped for the option parser. */
static int mount_options(char* out, size_t size, const char* image) {
    /* Copies the image path after the fixed prefix and stops while 3 bytes remain, so an escape,
       its character and the NUL always fit; for example "a,b" becomes "a\,b". Returns -1 when the
       path was cut short. */
    size_t used = (size_t)snprintf(out, size, "ro,subtype=kelvora,fsname=");
    for (const char* c = image; *c && used + 3 < size; ++c) {
        if (*c == ',' || *c == '\\') out[used++] = '\\';
        out[used++] = *c;
    }
    out[used] = '\0';
    return used + 3 < size ? 0 : -1;
}

/* The FUSE side, in a child process of its own: mounts, reports readiness on `ready`, serves until told to
 * stop with SIGTERM, then unmounts. */
static int serve(const char* image, off_t offset, const char* mount_point, int ready) {
    /* Out of the terminal's process group: an interrupt typed at the program must not pull its files away. */
    setpgid(0, 0);
    /* The kernel sends SIGTERM to this process if its parent dies, so the mount does not outlive
       the launcher. */
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    /* Opens the squashfs at offset inside the executable itself; the callbacks below are
       squashfuse's low-level handlers. */
    sqfs_ll* ll = sqfs_ll_open(image, (size_t)offset);
    if (!ll) return 1;
    struct fuse_lowlevel_ops ops;
    memset(&ops, 0, sizeof ops);
    ops.getattr = sqfs_ll_op_getattr;
    ops.opendir = sqfs_ll_op_opendir;
    ops.releasedir = sqfs_ll_op_releasedir;
    ops.readdir = sqfs_ll_op_readdir;
    ops.lookup = sqfs_ll_op_lookup;
    ops.open = sqfs_ll_op_open;
    ops.create = sqfs_ll_op_create;
    ops.release = sqfs_ll_op_release;
    ops.read = sqfs_ll_op_read;
    ops.readlink = sqfs_ll_op_readlink;
    ops.listxattr = sqfs_ll_op_listxattr;
    ops.getxattr = sqfs_ll_op_getxattr;
    ops.forget = sqfs_ll_op_forget;
    ops.statfs = stfs_ll_op_statfs;

    /* Room for the fixed prefix and for a path that escaping can at most double. */
    char options[PATH_MAX * 2 + 64];
    if (mount_options(options, sizeof options, image) != 0) return 1;
    char* fuse_argv[] = {"kelvora-runtime", "-o", options, NULL};
    struct fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
    sqfs_ll_chan channel;
    if (sqfs_ll_mount(&channel, mount_point, &args, &ops, sizeof ops, ll) != SQFS_OK) return 1;
    /* These handlers end fuse_session_loop on SIGTERM, and that is how run_mounted stops this
       process. */
    fuse_set_signal_handlers(channel.session);
    /* The byte is written only after sqfs_ll_mount has succeeded, and the parent blocks on it
       before it starts AppRun. */
    if (write(ready, "1", 1) != 1) return 1;
    close(ready);
    int status = fuse_session_loop(channel.session);
    fuse_remove_signal_handlers(channel.session);
    sqfs_ll_unmount(&channel, mount_point);
    sqfs_ll_destroy(ll);
    free(ll);
    return status == 0 ? 0 : 1;
}

/* The bundled libraries go first for AppRun; the program puts the caller's search path back for the tools it
 * starts, from LD_LIBRARY_PATH_ORIG when there was one. */
static int export_environment(const char* image, const char* mount_point, const char* argv0) {
    /* The mount's usr/lib goes before the inherited path, for example
       "/tmp/.mount_kelvora-ab12Cd/usr/lib:/opt/lib". */
    char libraries[PATH_MAX * 4];
    const char* original = getenv("LD_LIBRARY_PATH");
    if (original) {
        if (setenv("LD_LIBRARY_PATH_ORIG", original, 1) != 0) return -1;
        snprintf(libraries, sizeof libraries, "%s/usr/lib:%s", mount_point, original);
    } else {
        /* Drops any LD_LIBRARY_PATH_ORIG inherited from outside, so that tools do not restore a
           search path the caller never had. */
        unsetenv("LD_LIBRARY_PATH_ORIG");
        snprintf(libraries, sizeof libraries, "%s/usr/lib", mount_point);
    }
    return setenv("APPIMAGE", image, 1) == 0 && setenv("APPDIR", mount_point, 1) == 0 &&
                   setenv("ARGV0", argv0, 1) == 0 && setenv("LD_LIBRARY_PATH", libraries, 1) == 0
               ? 0
               : -1;
}

/* Retries when a signal interrupts the wait and maps the result to a shell-style status: the exit
   code, 128 plus the signal number (SIGKILL gives 137), or 127 otherwise. */
static int wait_status(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return 127;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 127;
}

/* Makes a private mount folder, starts the FUSE child, waits for its ready byte, runs AppRun, then
   stops the server and removes the folder; returns AppRun's status or 127. */
static int run_mounted(const char* image, off_t offset, int argc, char** argv) {
    (void)argc;
    const char* temporary = getenv("TMPDIR");
    char mount_point[PATH_MAX];
    /* Uses TMPDIR if it is set and non-empty, otherwise /tmp; mkdtemp fills in the XXXXXX and
       creates the folder with mode 0700. */
    snprintf(mount_point, sizeof mount_point, "%s/.mount_kelvora-XXXXXX", temporary && *temporary ? temporary : "/tmp");
    if (!mkdtemp(mount_point)) {
        perror("cannot create the mount folder");
        return 127;
    }
    int ready[2];
    /* O_CLOEXEC keeps the pipe ends out of AppRun. */
    if (pipe2(ready, O_CLOEXEC) != 0) return 127;
    pid_t server = fork();
    if (server < 0) return 127;
    if (server == 0) {
        close(ready[0]);
        _exit(serve(image, offset, mount_point, ready[1]));
    }
    close(ready[1]);
    char byte = 0;
    ssize_t got;
    /* A read of 0 means the server closed its end without writing, that is, the mount failed. */
    do got = read(ready[0], &byte, 1);
    while (got < 0 && errno == EINTR);
    close(ready[0]);
    if (got != 1) {
        wait_status(server);
        rmdir(mount_point);
        fprintf(stderr,
                "Cannot mount the package with FUSE (is fuse3 installed and /dev/fuse usable?).\n"
                "Run it with --appimage-extract and start squashfs-root/AppRun instead.\n");
        return 127;
    }

    char app_run[PATH_MAX + 16];
    snprintf(app_run, sizeof app_run, "%s/AppRun", mount_point);
    int status = 127;
    if (export_environment(image, mount_point, argv[0]) == 0) {
        struct sigaction forward;
        memset(&forward, 0, sizeof forward);
        forward.sa_handler = forward_signal;
        /* The handlers go in before AppRun is forked; execv resets the handled signals to their
           default action in the child. */
        sigaction(SIGINT, &forward, NULL);
        sigaction(SIGTERM, &forward, NULL);
        sigaction(SIGHUP, &forward, NULL);
        pid_t app = fork();
        if (app == 0) {
            /* AppRun receives the launcher's own argv unchanged, argv[0] included. */
            execv(app_run, argv);
            perror(app_run);
            _exit(127);
        }
        if (app > 0) {
            app_pid = app;
            status = wait_status(app);
        }
    }
    /* SIGTERM ends the server's session loop so that it unmounts, and the wait comes before rmdir
       because the folder can only be removed once nothing is mounted on it. */
    kill(server, SIGTERM);
    wait_status(server);
    rmdir(mount_point);
    return status;
}

int main(int argc, char** argv) {
    char image[PATH_MAX];
    /* readlink does not add a NUL, so one byte is kept free for the terminator set below. */
    ssize_t length = readlink("/proc/self/exe", image, sizeof image - 1);
    if (length <= 0) {
        perror("/proc/self/exe");
        return 127;
    }
    image[length] = '\0';
    int fd = open(image, O_RDONLY | O_CLOEXEC);
    /* The descriptor is needed only to find where the image ends; extraction and mounting open the
       file again by path. */
    off_t offset = fd < 0 ? -1 : elf_image_end(fd);
    if (fd >= 0) close(fd);
    if (offset < 0) {
        fprintf(stderr, "%s: cannot read its own ELF image\n", image);
        return 127;
    }
    if (argc > 1 && strcmp(argv[1], "--appimage-offset") == 0) {
        /* Prints the offset where the appended file system starts. */
        printf("%lld\n", (long long)offset);
        return 0;
    }
    if (argc > 1 && strcmp(argv[1], "--appimage-extract") == 0) return extract(image, offset);
    return run_mounted(image, offset, argc, argv);
}
