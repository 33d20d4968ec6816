#pragma once
// The stand-in for the loader's boot file, as nasm source: its first sector
// carries the bytes E8 DC at 0x8C the loader boot sector checks, reads the
// sector its list's next entry names, prints that sector's text and writes
// 0x2A to qemu's exit port, so qemu exits with status 0x2A * 2 + 1.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace TestSupport {

inline const char* const kStandInBootFile = R"(BITS 16
ORG 0x7E00
    times 0x6B - ($ - $$) db 0
target:
    jmp short chain
    times 0x8C - ($ - $$) db 0
    call target
chain:
    pop ax
    pop bx
    push 0x1FE0
    pop fs
    mov eax, [fs:0x7E00 + bx]
    mov [dap + 8], eax
    mov dl, [0x7BFE]
    mov si, dap
    mov ah, 0x42
    int 0x13
    mov si, 0x8000
.print:
    lodsb
    test al, al
    jz .done
    mov ah, 0x0E
    mov bx, 7
    int 0x10
    jmp .print
.done:
    mov al, 0x2A
    out 0xf4, al
.hang:
    hlt
    jmp .hang
dap:
    db 16, 0
    dw 1
    dw 0x8000, 0
    dd 0, 0
    times 510 - ($ - $$) db 0
    dw 0xAA55
)";

// The stand-in assembled into `output` (its source beside it) and `tail`
// appended, as a longer boot file; the file's bytes, or none with `why` set.
inline std::vector<uint8_t> AssembleStandInBootFile(const std::string& output, const std::string& tail,
                                                    std::string& why) {
  const std::string source = output + ".asm";
  std::ofstream(source) << kStandInBootFile;
  const RunResult built = RunProgram({"nasm", "-f", "bin", "-o", output, source});
  if (built.status != 0) {
    why = "nasm: " + built.err;
    return {};
  }
  std::ofstream(output, std::ios::app | std::ios::binary) << tail;
  std::ifstream in(output, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace TestSupport
