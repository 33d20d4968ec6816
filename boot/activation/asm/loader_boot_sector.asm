; The loader's boot sector, the boot record of a loader area. The MBR code
; loads it to 0000:7C00 with DL = its drive. It reads the boot file's sector
; list (the sector patch word w19 names) to linear 0x27C00, then the boot
; file's first sector to 0000:7E00, and starts it at 7E8C once it finds the
; bytes E8 DC there. The writer fills the patch fields (115-198) over the
; marker text; w20 gives heads and sectors per track for a BIOS that
; reports none.
BITS 16
ORG 0x7C00

%define W19      0x7C00 + 191
%define HEADS    0x7C00 + 195
%define SPT      0x7C00 + 197
; Scratch past the copied diskette table, zero in the image.
%define EXTREAD  0x10
%define DRIVE    -2
%define BUFFER   0x7E00
%define LISTSEG  0x1FE0
%define ENTRY    0x7E8C

    jmp near code
    times 187 - ($ - $$) db 0
    db "PATCH FIELDS"
dap:
    db 16, 0
    dw 1
    dw BUFFER
; The packet's segment and sector number are written over the first ten
; bytes of the code, which run once.
code:
    cli
    cld
    xor ax, ax
    mov ss, ax
    ; Bytes 6-9 of the code are the high half of the packet's sector
    ; number: zero, as two additions of the zero AL.
    db 0, 0, 0, 0
    mov sp, 0x7C00
    mov es, ax
    mov ds, ax
    mov bp, sp
    sti
    push dx
    ; A copy of the diskette parameters with a longer head settle and the
    ; writer's sectors per track.
    mov bx, 0x1E * 4
    lds si, [bx]
    push ds
    push si
    mov di, bp
    mov cx, 11
    rep movsb
    mov ds, cx
    mov byte [di - 2], 15
    mov al, [SPT]
    mov [di - 7], al
    mov [bx], bp
    mov [bx + 2], cx
    ; AH is still 0: reset the drive.
    int 0x13
    mov ah, 0x08
    int 0x13
    jc .geometry_known
    ; A floppy drive of a type below 16 keeps the writer's geometry.
    or bl, [bp + DRIVE]
    cmp bl, 16
    jb .geometry_known
    and cx, 0x3F
    jz .geometry_known
    mov [SPT], cx
    movzx dx, dh
    inc dx
    mov [HEADS], dx
    mov ah, 0x41
    mov bx, 0x55AA
    mov dl, [bp + DRIVE]
    int 0x13
    jc .geometry_known
    cmp bx, 0xAA55
    jne .geometry_known
    mov [bp + EXTREAD], cl
.geometry_known:
    push LISTSEG
    pop es
    mov eax, [W19]
    call read_sector
    mov eax, [es:BUFFER]
    push ds
    pop es
    call read_sector
    cmp word [ENTRY], 0xDCE8
    jne error
    push word 4
    jmp 0:ENTRY

; Reads sector EAX of the boot drive to ES:7E00, five attempts.
read_sector:
    mov di, 5
    mov [dap + 8], eax
.attempt:
    mov eax, [dap + 8]
    mov dl, [bp + DRIVE]
    test byte [bp + EXTREAD], 1
    jz .chs
    mov [dap + 6], es
    mov si, dap
    mov ah, 0x42
    jmp short .call
.chs:
    movzx ecx, word [SPT]
    xor edx, edx
    div ecx
    inc dx
    mov cx, dx
    push eax
    pop ax
    pop dx
    cmp dx, [HEADS]
    jae .failed
    div word [HEADS]
    ; ax cylinder, dl head, cl sector
    mov ch, al
    shl ah, 6
    or cl, ah
    mov dh, dl
    mov dl, [bp + DRIVE]
    mov bx, BUFFER
    mov ax, 0x0201
.call:
    int 0x13
    jc .failed
    ret
.failed:
    xor ax, ax
    int 0x13
    dec di
    jnz .attempt
    jmp short error

    times 0x1B9 - ($ - $$) db 0
message:
    db 13, "Non-system disk, press any key...", 7, 0
    db "PELMORA SYS"
; Prints the message up to its bell, waits for a key.
error:
    mov si, message
    mov bx, 7
.print:
    lodsb
    mov ah, 0x0E
    int 0x10
    cmp al, 7
    jne .print
    cbw
    int 0x16
    times 0x1FA - ($ - $$) db 0x90
    int 0x19
    jmp $
    dw 0xAA55
