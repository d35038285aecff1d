/*
 * Finds how far a 64-bit ELF file's own contents reach: the largest end offset among the ELF
 * header, the program and section header tables, the file bytes of each segment and each section
 * that takes file space. Whatever lies past that offset was appended after the image.
 */
#include "elf_end.h"

#include <elf.h>
#include <string.h>
#include <unistd.h>

static int read_at(int fd, void* buffer, size_t size, off_t offset) {
    return pread(fd, buffer, size, offset) == (ssize_t)size;
}

/* Raises *end to offset+size when that is larger; the sum is taken as an unsigned 64-bit value
   before the conversion. */
static void extend(off_t* end, Elf64_Off offset, Elf64_Xword size) {
    if ((off_t)(offset + size) > *end) *end = (off_t)(offset + size);
}

off_t elf_image_end(int fd) {
    Elf64_Ehdr header;
    if (!read_at(fd, &header, sizeof header, 0)) return -1;
    if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) return -1;
    off_t end = header.e_ehsize;
    extend(&end, header.e_phoff, (Elf64_Xword)header.e_phnum * header.e_phentsize);
    extend(&end, header.e_shoff, (Elf64_Xword)header.e_shnum * header.e_shentsize);
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        if (!read_at(fd, &segment, sizeof segment, (off_t)(header.e_phoff + (Elf64_Off)i * header.e_phentsize)))
            return -1;
        extend(&end, segment.p_offset, segment.p_filesz);
    }
    for (unsigned i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr section;
        if (!read_at(fd, &section, sizeof section, (off_t)(header.e_shoff + (Elf64_Off)i * header.e_shentsize)))
            return -1;
        /* SHT_NOBITS sections such as .bss take no file bytes, so their size must not push the end
           out. */
        if (section.sh_type != SHT_NOBITS) extend(&end, section.sh_offset, section.sh_size);
    }
    return end;
}
