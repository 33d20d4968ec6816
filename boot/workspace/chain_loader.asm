; The chain-loading program of a disk's first sector (bytes 0-425). The
; BIOS loads it at 0x7C00; it moves itself to 0x0600, then loads the sector
; its parameter block names (bytes 426-439: start, drive, checksum,
; length 14) or, without a valid block, the first sector of the first
; active table entry, and starts it at 0x7C00 with the drive in DL.
; Rebuild: nasm -f bin -o chain_loader.bin chain_loader.asm
BITS 16
ORG 0x0600

%define BLOCK   0x0600 + 426
%define TABLE   0x0600 + 446
%define LOADED  0x7C00
; Scratch bytes past the moved copy.
%define BOOTDRV 0x0800
%define DRIVE   0x0801
%define TRIES   0x0802
%define LBA     0x0804

start:
    cli
    xor ax, ax
    mov ss, ax
    mov sp, LOADED
    mov ds, ax
    mov es, ax
    sti
    cld
    mov si, LOADED
    mov di, 0x0600
    mov cx, 256
    rep movsw
    jmp 0:moved

moved:
    mov [BOOTDRV], dl
    ; The block: length 14, its 14 bytes summing to zero, a hard disk.
    cmp word [BLOCK + 12], 14
    jne fallback
    mov si, BLOCK
    mov cx, 14
    xor al, al
.sum:
    add al, [si]
    inc si
    loop .sum
    test al, al
    jnz fallback
    mov dl, [BLOCK + 8]
    test dl, 0x80
    jz fallback
    mov eax, [BLOCK]
    jmp load

fallback:
    mov si, TABLE
    mov cx, 4
.entry:
    test byte [si], 0x80
    jz .next
    mov al, [si + 4]
    test al, al
    jz .next
    cmp al, 0x05
    je .next
    cmp al, 0x0F
    je .next
    mov eax, [si + 8]
    mov dl, [BOOTDRV]
    jmp load
.next:
    add si, 16
    loop .entry
    mov al, '1'
    jmp fail

; Loads sector EAX of drive DL to 0x7C00 and starts it.
load:
    mov [DRIVE], dl
    mov [LBA], eax
    mov byte [TRIES], 5
.try:
    mov ah, 0x41
    mov bx, 0x55AA
    mov dl, [DRIVE]
    int 0x13
    jc .chs
    cmp bx, 0xAA55
    jne .chs
    test cl, 1
    jz .chs
    mov eax, [LBA]
    mov [dap.lba], eax
    mov si, dap
    mov ah, 0x42
    mov dl, [DRIVE]
    int 0x13
    jnc started
    jmp .retry
.chs:
    mov ah, 0x08
    mov dl, [DRIVE]
    push es
    int 0x13
    pop es
    jc .retry
    movzx ebx, cl
    and bl, 0x3F
    jz .retry
    movzx ecx, dh
    inc ecx
    mov eax, [LBA]
    xor edx, edx
    div ebx
    inc dl
    mov bl, dl
    xor edx, edx
    div ecx
    ; eax cylinder, edx head, bl sector
    cmp eax, 1023
    ja .retry
    mov ch, al
    shl ah, 6
    or bl, ah
    mov cl, bl
    mov dh, dl
    mov dl, [DRIVE]
    mov bx, LOADED
    mov ax, 0x0201
    int 0x13
    jnc started
.retry:
    xor ah, ah
    mov dl, [DRIVE]
    int 0x13
    dec byte [TRIES]
    jnz .try
    mov al, '2'
    jmp fail

started:
    cmp word [LOADED + 510], 0xAA55
    mov al, '3'
    jne fail
    mov dl, [DRIVE]
    jmp 0:LOADED

; Says which step failed, waits for a key and boots drive 0.
fail:
    mov [message.digit], al
    mov si, message
.print:
    lodsb
    test al, al
    jz .wait
    mov ah, 0x0E
    mov bx, 0x0007
    int 0x10
    jmp .print
.wait:
    xor ah, ah
    int 0x16
    xor eax, eax
    xor dl, dl
    jmp load

dap:
    db 16, 0
    dw 1
    dw LOADED, 0
.lba:
    dd 0, 0

message:
    db "MBR Error "
.digit:
    db "0", 13, 10, "Press any key to boot from floppy...", 13, 10, 0

    times 426 - ($ - $$) db 0
