; A stand-in BIOS boot manager, run at 2000:0000: checks that every 512-byte
; piece holds its number in its last word (so each landed in its place) and
; says so on COM1 with the drive it was given in DL, then stops.
; -DPIECES=n sets its length.
bits 16
org 0
%ifndef PIECES
%define PIECES 1
%endif
start:
        mov ax, cs
        mov ds, ax
        mov bl, dl
        mov si, torn
        mov cx, 1
.check: cmp cx, PIECES
        jae .whole
        mov di, cx
        shl di, 9
        cmp [di-2], cx
        jne .say
        inc cx
        jmp .check
.whole: mov si, loaded
.say:   call puts
        mov al, bl
        shr al, 4
        call nibble
        mov al, bl
        and al, 15
        call nibble
        mov si, eol
        call puts
.stop:  cli
        hlt
        jmp .stop
puts:   lodsb
        test al, al
        jz .done
        mov dx, 0x3F8
        out dx, al
        jmp puts
.done:  ret
nibble: add al, '0'
        cmp al, '9'
        jbe .out
        add al, 7
.out:   mov dx, 0x3F8
        out dx, al
        ret
loaded: db 'STANDIN-LOADED DL=', 0
torn:   db 'STANDIN-TORN DL=', 0
eol:    db 13, 10, 0
%assign piece 1
%rep PIECES - 1
        times piece * 512 - 2 - ($ - $$) db 0xA5
        dw piece
%assign piece piece + 1
%endrep
