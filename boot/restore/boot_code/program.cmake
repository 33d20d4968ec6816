# The NTFS boot code of the BIOS repair: assembled with nasm at build time,
# checked for its size and embedded, in an object library of its own that
# the engine and the thread-checked test link.
set(CORVANE_NTFS_BOOT_ASM ${CMAKE_CURRENT_LIST_DIR}/ntfs_boot.asm)
set(CORVANE_NTFS_BOOT_BIN ${CMAKE_CURRENT_BINARY_DIR}/ntfs_boot.bin)
set(CORVANE_NTFS_BOOT_CPP ${CMAKE_CURRENT_BINARY_DIR}/ntfs_boot_bytes.cpp)
add_custom_command(
  OUTPUT ${CORVANE_NTFS_BOOT_BIN}
  COMMAND ${CORVANE_NASM} -f bin -o ${CORVANE_NTFS_BOOT_BIN} ${CORVANE_NTFS_BOOT_ASM}
  DEPENDS ${CORVANE_NTFS_BOOT_ASM}
  COMMENT "Assembling ntfs_boot.asm")
add_custom_command(
  OUTPUT ${CORVANE_NTFS_BOOT_CPP}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${CORVANE_NTFS_BOOT_BIN} -DOUTPUT=${CORVANE_NTFS_BOOT_CPP} -DSIZE=4037
          -DFUNCTION=qir::NtfsBootProgram -DHEADER=boot/restore/ntfs_boot_program.h -DSOURCE=ntfs_boot.asm
          -P ${CORVANE_ACTIVATION_ASM}/embed_sector.cmake
  DEPENDS ${CORVANE_NTFS_BOOT_BIN} ${CORVANE_ACTIVATION_ASM}/embed_sector.cmake
  COMMENT "Embedding ntfs_boot.asm")
add_library(corvane_ntfs_boot_program OBJECT ${CORVANE_NTFS_BOOT_CPP})
target_include_directories(corvane_ntfs_boot_program PUBLIC ${CMAKE_SOURCE_DIR})
