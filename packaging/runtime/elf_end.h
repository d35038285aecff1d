/* Where an ELF file's own image ends: the runtime finds the file system appended behind itself there. */
#pragma once

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The offset just past the ELF headers, segments and sections of the file open at `fd`; -1 when the file
 * does not start with a 64-bit ELF header or cannot be read. */
off_t elf_image_end(int fd);

#ifdef __cplusplus
}
#endif
