/*
 * Writes files by replacing them through an open descriptor of their folder, and reads regular
 * files whole, reporting failures as std::system_error. The string overload wraps its data in a
 * FileContent callback that writes it in one piece, so both overloads go through replace_file_at.
 */
#include "core/durable.h"

#include "core/posix_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace kelvora {
namespace fs = std::filesystem;

void write_file_atomic(const fs::path& target, std::string_view data, mode_t mode) {
    write_file_atomic(
        target, [data](const auto& write) { write(data); }, mode);
}

void write_file_atomic(const fs::path& target, const FileContent& content, mode_t mode) {
    // A bare file name has no parent path, so the current folder is used instead; e.g.
    // "state.json" is replaced inside ".".
    fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    UniqueFd folder = open_folder(dir);
    if (!folder) throw_file_error("Cannot open folder", dir);
    replace_file_at(folder.get(), target.filename().string(), content, mode, dir);
}

std::string read_file(const fs::path& file) {
    // Non-blocking so that a FIFO in the path cannot hang us before we see what it is.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) throw_file_error("Cannot open", file);
    struct stat st {};
    // A FIFO, device or folder opened without blocking is refused here, as EINVAL, before any
    // read.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw std::system_error(EINVAL, std::generic_category(), "Not a regular file: " + file.string());
    return read_to_end(fd.get(), file);
}

}  // namespace kelvora
