; The system's MBR boot code: boots the sector a valid loader record names,
; else the first usable active primary partition; a boot sector that gives
; up through INT 19h at 0x1FA comes back to the partition walk.
; Runs relocated at 0000:0600; BP points at the disk address packet (0x7A2).
; Assemble with -DNO_EXTENSIONS for a variant that always reads by CHS.
bits 16
cpu 386
org 0x600

PACKET   equ 0x7A2          ; BP
P_COUNT  equ 2
P_LBA    equ 8              ; = loader record u32 sector, then the high half
R_DRIVE  equ 0x10
R_FLAGS  equ 0x11
R_BYTE25 equ 0x12
R_LENGTH equ 0x14
SECTOR   equ 0x7C00

start:
        mov cx, 0x100
        db 0x3D                     ; cmp ax, imm16: skips the restart's xor
; Back to the walk: the code is not copied again, and the record was spoilt
; when it was taken.
restart:
        xor cx, cx
        xor ax, ax
        mov ss, ax
        mov sp, SECTOR
        mov ds, ax
        mov es, ax
        sti
        cld
        mov bp, PACKET
        mov si, sp
        mov di, 0x600
        rep movsw
        push word record            ; CS is 0 from here on
        ret

; Error N: the digit into the text, the text printed; 1 waits for a key and
; boots the diskette, 2 and 3 go back to the walk.
error1: mov dl, '1'
        db 0x3D                     ; cmp ax, imm16: skips the next mov
error3: mov dl, '3'
        db 0x3D
error2: mov dl, '2'
        mov [bp+text_digit-PACKET_AT], dl
        mov byte [bp+text_p-PACKET_AT], 'P'
        mov si, text
.print: lodsb
        test al, al
        jz .printed
        mov ah, 0x0E
        mov bx, 7
        int 0x10
        jmp short .print
.printed:
        cmp dl, '1'
        jne restart
        cbw
        cwd                         ; DL = 0: the first diskette
        int 0x16                    ; wait for a key
        and dword [bp+P_LBA], 0
        jmp read_boot

record:
        ; the 14 record bytes must add up to 0
        mov si, PACKET + P_LBA
        mov cl, 14
.sum:   lodsb
        add ah, al
        loop .sum
        jnz scan
        cmp word [bp+R_LENGTH], 14
        jne scan
        mov [bp+R_LENGTH], cl       ; not taken again after a failure
        mov dl, [bp+R_DRIVE]
        test dl, dl
        js read_boot

scan:
        mov [bp+R_FLAGS], ch        ; CH = 0 here: partitions are never patched
walk:
        mov si, 0x7BE               ; the next entry, advanced in place
next_entry equ $ - 2
        cmp si, 0x7FE
        jae error1
        add word [next_entry], 16
        mov al, [si+4]
        test al, al
        jz walk
        cmp al, 0x05
        je walk
        cmp al, 0x0F
        je walk
        test byte [si], 0x80
        jz walk
        mov eax, [si+8]
        mov [bp+P_LBA], eax
        mov dl, 0x80

; Reads sector [bp+P_LBA] of drive DL to 0000:7C00 and starts it.
read_boot:
        and dword [bp+P_LBA+4], 0
        push si
        mov di, 5
.try:
        xor ax, ax
        int 0x13
%ifndef NO_EXTENSIONS
        mov ah, 0x41
        mov bx, 0x55AA
        int 0x13
        cmp bh, 0xAA                ; BX = AA55 when served
        jne .chs
        shr cx, 1
        jnc .chs
        mov byte [bp+P_COUNT], 1
        mov si, bp
        mov ah, 0x42
        jmp short .int
%endif
.chs:
        push dx
        mov ah, 8
        push es
        push di
        int 0x13
        pop di
        pop es
        jc .bad
        and ecx, byte 0x3F
        jz .bad
        movzx ebx, dh
        inc bx
        mov eax, [bp+P_LBA]
        xor edx, edx
        div ecx
        inc dx
        mov cl, dl                  ; sector
        xor edx, edx
        div ebx                     ; EAX cylinder, DL head
        cmp eax, 0x1000             ; 12 bits is all the request holds
        jae .bad
        mov ch, al
        ror ah, 2
        mov dh, ah
        and ah, 0xC0
        or cl, ah
        shl dh, 6
        or dh, dl
        pop bx                      ; the drive (the entry is below it)
        mov dl, bl
        mov ax, 0x0201
.int:
        mov bx, SECTOR
        int 0x13
        jnc .read
.fail:
        dec di
        jnz .try
.bad:   jmp error2             ; a geometry that cannot name the sector
.read:
        pop si
        mov al, [bp+R_FLAGS]
        test al, 0x04
        jz .hidden
        mov byte [bx+2], 0x0E
.hidden:
        test al, 0x41
        jz .byte25
        mov ecx, [bp+P_LBA]
        mov [bx+0x1C], ecx
        jpe .byte25                 ; both bits: hidden sectors only
        test al, 0x01
        jz .fat32
        mov [bx+0x24], dl
        jmp short .byte25
.fat32: mov [bx+0x40], dl
.byte25:
        test al, al
        jns .check
        mov ah, [bp+R_BYTE25]
        mov [bx+0x25], ah
.check:
        cmp word [bx+0x1FE], 0xAA55
        jne error3
        cmp word [bx+0x1FA], 0x19CD
        jne .go
        mov byte [bx+0x1FA], 0xE9
        mov word [bx+0x1FB], restart - (SECTOR + 0x1FD)
.go:
        jmp bx

code_end:
        times 0x168 - (code_end - start) db 0

text:   db 0x0D, 0x0A, "MBR Error "
text_digit:
        db 0, 0x0D, 0x0A
text_p: db 0, "ress any key to boot from floppy...", 0
        times 6 db 0
PACKET_AT:
        db 0x10, 0, 1, 0
        dw SECTOR, 0
        times 0x1FE - ($ - $$) db 0
        db 0x55, 0xAA
