; The boot program of a new MBR: bytes 0-425 of sector 0. It moves itself
; out of the way to 0x0600, finds the active entry of the table, loads that
; partition's first sector to 0x7C00 (extended reads when the BIOS has them,
; CHS reads otherwise), checks its boot signature and jumps to it with DL =
; the boot drive and DS:SI = the entry. On failure it shows why and offers to
; start from the floppy instead. Plain 8086 code, no 386 instructions.
bits 16
org 0x0600

%define LOADED     0x7C00
%define TABLE      (0x0600 + 446)
%define SIGNATURE  (LOADED + 510)

start:
        cli
        xor     ax, ax
        mov     ss, ax
        mov     sp, LOADED
        mov     ds, ax
        mov     es, ax
        sti
        cld
        mov     si, LOADED
        mov     di, 0x0600
        mov     cx, 256
        rep     movsw
        jmp     0x0000:relocated

relocated:
        mov     [drive], dl
        mov     si, TABLE
        mov     cx, 4
.find:
        test    byte [si], 0x80
        jnz     found
        add     si, 16
        loop    .find
        mov     si, msg_no_active
        jmp     fail

found:
        mov     [entry], si
        mov     byte [tries], 3
read_again:
        ; Extended reads when the BIOS offers them (and says so in CX bit 0).
        mov     ah, 0x41
        mov     bx, 0x55AA
        mov     dl, [drive]
        int     0x13
        jc      chs_read
        cmp     bx, 0xAA55
        jne     chs_read
        test    cl, 1
        jz      chs_read
        mov     si, [entry]
        mov     ax, [si + 8]
        mov     [dap_lba], ax
        mov     ax, [si + 10]
        mov     [dap_lba + 2], ax
        mov     si, dap
        mov     ah, 0x42
        mov     dl, [drive]
        int     0x13
        jnc     check
chs_read:
        mov     si, [entry]
        mov     dh, [si + 1]
        mov     cx, [si + 2]
        mov     bx, LOADED
        mov     ax, 0x0201
        mov     dl, [drive]
        int     0x13
        jnc     check
        ; Reset the drive and try again a few times before giving up.
        xor     ax, ax
        mov     dl, [drive]
        int     0x13
        dec     byte [tries]
        jnz     read_again
        mov     si, msg_read
        jmp     fail

check:
        cmp     word [SIGNATURE], 0xAA55
        je      start_it
        mov     si, msg_no_system
        jmp     fail

start_it:
        mov     si, [entry]
        mov     dl, [drive]
        jmp     0x0000:LOADED

fail:
        call    print
        mov     si, msg_floppy
        call    print
        xor     ax, ax
        int     0x16
        ; Start from the first floppy drive.
        xor     ax, ax
        xor     dx, dx
        int     0x13
        mov     ax, 0x0201
        mov     bx, LOADED
        mov     cx, 1
        xor     dx, dx
        int     0x13
        jc      no_floppy
        cmp     word [SIGNATURE], 0xAA55
        jne     no_floppy
        xor     dx, dx
        jmp     0x0000:LOADED
no_floppy:
        mov     si, msg_halted
        call    print
halt:
        hlt
        jmp     halt

; Prints the NUL-terminated text at DS:SI through the BIOS teletype.
print:
        lodsb
        test    al, al
        jz      .done
        mov     ah, 0x0E
        mov     bx, 0x0007
        int     0x10
        jmp     print
.done:
        ret

dap:
        db      0x10, 0
        dw      1
        dw      LOADED, 0
dap_lba:
        dd      0, 0

msg_no_active:  db "No active partition.", 13, 10, 0
msg_read:       db "Error loading operating system.", 13, 10, 0
msg_no_system:  db "Missing operating system.", 13, 10, 0
msg_floppy:     db "Press a key to boot from floppy.", 13, 10, 0
msg_halted:     db "System halted.", 0

drive:  db 0
tries:  db 0
entry:  dw 0

%if ($ - $$) > 426
%error "the boot program is longer than 426 bytes"
%endif
        times 426 - ($ - $$) db 0
