# The real-mode sectors of the loader activation: assembled with nasm at
# build time, each checked for its size and embedded as a byte array.
find_program(CORVANE_NASM nasm REQUIRED)
set(CORVANE_ACTIVATION_ASM ${CMAKE_CURRENT_LIST_DIR})
function(corvane_embed_sector name size function header)
  set(bin ${CMAKE_CURRENT_BINARY_DIR}/${name}.bin)
  set(cpp ${CMAKE_CURRENT_BINARY_DIR}/${name}_bytes.cpp)
  add_custom_command(
    OUTPUT ${bin}
    COMMAND ${CORVANE_NASM} -f bin -o ${bin} ${CORVANE_ACTIVATION_ASM}/${name}.asm
    DEPENDS ${CORVANE_ACTIVATION_ASM}/${name}.asm
    COMMENT "Assembling ${name}.asm")
  add_custom_command(
    OUTPUT ${cpp}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${bin} -DOUTPUT=${cpp} -DSIZE=${size} -DFUNCTION=${function}
            -DHEADER=${header} -DSOURCE=${name}.asm -P ${CORVANE_ACTIVATION_ASM}/embed_sector.cmake
    DEPENDS ${bin} ${CORVANE_ACTIVATION_ASM}/embed_sector.cmake
    COMMENT "Embedding ${name}.asm")
  list(APPEND CORVANE_BOOT_QIR_SOURCES ${cpp})
  set(CORVANE_BOOT_QIR_SOURCES ${CORVANE_BOOT_QIR_SOURCES} PARENT_SCOPE)
endfunction()
corvane_embed_sector(loader_boot_sector 512 LoaderActivator::BuiltInLoaderBootSector
                     boot/activation/loader_boot_records.h)
# In an object library of its own too, so the thread-checked tests link it.
list(POP_BACK CORVANE_BOOT_QIR_SOURCES CORVANE_LOADER_BOOT_SECTOR_CPP)
add_library(corvane_loader_boot_sector OBJECT ${CORVANE_LOADER_BOOT_SECTOR_CPP})
target_include_directories(corvane_loader_boot_sector PUBLIC ${CMAKE_SOURCE_DIR})
# The MBR boot program, in an object library of its own so that its tests
# link its bytes alone; they also boot a variant that never asks for the
# extended reads.
corvane_embed_sector(default_mbr 512 LoaderActivator::DefaultMbrCode boot/activation/default_mbr_code.h)
list(POP_BACK CORVANE_BOOT_QIR_SOURCES CORVANE_DEFAULT_MBR_CPP)
add_library(corvane_default_mbr OBJECT ${CORVANE_DEFAULT_MBR_CPP})
target_include_directories(corvane_default_mbr PUBLIC ${CMAKE_SOURCE_DIR})
add_custom_command(
  OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/default_mbr_chs.bin
  COMMAND ${CORVANE_NASM} -DNO_EXTENSIONS -f bin -o ${CMAKE_CURRENT_BINARY_DIR}/default_mbr_chs.bin
          ${CORVANE_ACTIVATION_ASM}/default_mbr.asm
  DEPENDS ${CORVANE_ACTIVATION_ASM}/default_mbr.asm
  COMMENT "Assembling default_mbr.asm without extended reads")
add_custom_target(corvane_default_mbr_chs DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/default_mbr_chs.bin)
