; The NTFS boot code: finds BOOTMGR (else NTLDR) in the root folder through
; the MFT, loads it to 2000:0000 and starts it with DL the boot drive.
; Sector 0 keeps the volume's parameter block (bytes 3-83) and reads the
; rest of the code; every read is an extended INT 13h read of one sector,
; the volume's hidden sectors added. Volume sectors are 32-bit.
bits 16
cpu 386
org 0x7C00

BPB_BPS     equ 0x7C0B          ; u16 bytes per sector
BPB_SPC     equ 0x7C0D          ; u8 sectors per cluster
BPB_HIDDEN  equ 0x7C1C          ; u32 sectors before the volume
BPB_MFT     equ 0x7C30          ; u64 first cluster of the MFT
BPB_RECORD  equ 0x7C40          ; s8 clusters per file record
BPB_INDEX   equ 0x7C44          ; s8 clusters per index block

CODE_BYTES  equ 4096            ; what sector 0 reads back
BUF_MFT     equ 0x1000          ; the MFT's own record (up to 4 KiB)
BUF_RECORD  equ 0x2000          ; root folder, then the loader's record
BUF_INDEX   equ 0x3000          ; one index block (up to 16 KiB)
MAX_RECORD  equ 0x1000
MAX_INDEX   equ 0x4000
LOAD_AT     equ 0x20000
MAX_LOAD    equ 0x7F000         ; 2000:0000 up to below 9F000
MAX_DEPTH   equ 8

; Variables live below the code: sector 0's read-back rewrites 7C00-8BFF.
absolute 0x0600
drive:      resb 1
            resb 1
dap:        resb 4              ; size, 0, count
dap_off:    resw 1
dap_seg:    resw 1
dap_lba:    resd 2
bps:        resd 1
spc:        resd 1
dest:       resd 1              ; linear address of the next read
recsize:    resd 1
recsecs:    resd 1
idxsize:    resd 1
idxsecs:    resd 1
vcnsize:    resd 1
m_vcn:      resd 1
m_rem:      resd 1
m_cur:      resd 1
mft_data:   resw 1
name_at:    resw 1
node_end:   resw 1
depth:      resw 1

section .text
        jmp short start
        nop
        db 'NTFS    '
        times 0x54 - ($ - $$) db 0

start:
        jmp 0:.flat                 ; CS = 0 whatever the entry was
.flat:  cli
        xor ax, ax
        mov ds, ax
        mov es, ax
        mov ss, ax
        mov sp, 0x7C00
        sti
        cld
        mov [drive], dl
        movzx eax, word [BPB_BPS]
        mov [bps], eax
        movzx ecx, byte [BPB_SPC]
        cmp cl, 0x80
        jbe .spc
        neg cl                      ; 2^(256 - n) sectors
        mov eax, 1
        shl eax, cl
        xchg eax, ecx
.spc:   mov [spc], ecx
        ; the whole code area, again over sector 0
        mov dword [dest], 0x7C00
        mov ax, CODE_BYTES
        xor dx, dx
        div word [bps]
        test ax, ax
        jnz .count
        inc ax
.count: xchg ax, cx
        xor eax, eax
.rest:  call read_sector
        inc eax
        loop .rest
        jmp main

; Reads volume sector EAX to linear [dest] and moves dest on; a failed read
; ends the start.
read_sector:
        pushad
        xor edx, edx
        add eax, [BPB_HIDDEN]
        adc edx, edx
        mov [dap_lba], eax
        mov [dap_lba+4], edx
        mov dword [dap], 0x00010010
        mov eax, [dest]
        mov bx, ax
        and bx, 15
        mov [dap_off], bx
        shr eax, 4
        mov [dap_seg], ax
        mov si, dap
        mov dl, [drive]
        mov ah, 0x42
        int 0x13
        jc missing
        mov eax, [bps]
        add [dest], eax
        popad
        ret

missing:
        mov si, text_missing
        jmp short fail
compressed:
        mov si, text_compressed
fail:   call print
        mov si, text_restart
        call print
.stop:  hlt
        jmp short .stop

print:  lodsb
        test al, al
        jz .done
        mov ah, 0x0E
        mov bx, 7
        int 0x10
        jmp short print
.done:  ret

text_missing:    db 13, 10, 'BOOTMGR is missing', 0
text_compressed: db 13, 10, 'BOOTMGR is compressed', 0
text_restart:    db 13, 10, 'Press Ctrl+Alt+Del to restart', 13, 10, 0

        times 510 - ($ - $$) db 0
        dw 0xAA55

main:
        ; sizes of a file record and an index block in bytes and sectors
        mov eax, [bps]
        mul dword [spc]
        mov ebx, eax                ; cluster bytes
        movsx ecx, byte [BPB_RECORD]
        call unit_size
        cmp eax, MAX_RECORD
        ja missing
        mov [recsize], eax
        xor edx, edx
        div dword [bps]
        test eax, eax
        jz missing
        mov [recsecs], eax
        movsx ecx, byte [BPB_INDEX]
        call unit_size
        cmp eax, MAX_INDEX
        ja missing
        mov [idxsize], eax
        cmp eax, ebx
        jae .vcn
        mov ebx, 512                ; index blocks below a cluster count in 512s
.vcn:   mov [vcnsize], ebx
        xor edx, edx
        div dword [bps]
        test eax, eax
        jz missing
        mov [idxsecs], eax

        ; the MFT's own record straight from its first cluster
        mov eax, [BPB_MFT]
        mul dword [spc]
        mov dword [dest], BUF_MFT
        mov ecx, [recsecs]
.mft:   call read_sector
        inc eax
        loop .mft
        mov di, BUF_MFT
        call file_record
        mov eax, 0x80
        call find_attribute
        jc missing
        cmp byte [si+8], 0
        je missing                  ; the MFT is never resident
        mov [mft_data], si

        ; the root folder is record 5
        mov eax, 5
        call read_record
        mov si, names
.name:  mov [name_at], si
        call find_file
        jnc load
        mov si, [name_at]
        movzx ax, byte [si]
        add si, ax
        inc si
        cmp byte [si], 0
        jne .name
        jmp missing

; EAX = the record the name found: its unnamed data to 2000:0000, then run.
load:
        call read_record
        test byte [BUF_RECORD+0x16], 1
        jz missing                  ; not in use
        mov di, BUF_RECORD
        mov eax, 0x80
        call find_attribute
        jc missing
        cmp byte [si+8], 0
        jne .stream
        mov cx, [si+0x10]           ; resident: the value follows its header
        add si, [si+0x14]
        push word LOAD_AT >> 4
        pop es
        xor di, di
        rep movsb
        push ds
        pop es
        jmp short .run
.stream:
        test byte [si+0x0C], 1
        jnz compressed
        cmp dword [si+0x34], 0
        jne missing
        mov eax, [si+0x30]
        cmp eax, MAX_LOAD
        ja missing
        add eax, [bps]
        dec eax
        xor edx, edx
        div dword [bps]
        xchg eax, ecx
        mov dword [dest], LOAD_AT
        xor eax, eax
        jcxz .run
        call read_stream
.run:   mov dl, [drive]
        jmp (LOAD_AT >> 4):0

; ECX = the boot sector's size byte, EBX = cluster bytes: EAX = that many
; clusters, or 2^-n bytes when negative.
unit_size:
        test ecx, ecx
        js .bytes
        mov eax, ebx
        mul ecx
        ret
.bytes: neg cl
        mov eax, 1
        shl eax, cl
        ret

; Record EAX of the MFT into BUF_RECORD, checked and fixed up.
read_record:
        mul dword [recsize]
        div dword [bps]
        mov ecx, [recsecs]
        mov si, [mft_data]
        mov dword [dest], BUF_RECORD
        call read_stream
        mov di, BUF_RECORD
        ; fall through

; DI = a file record: its mark checked, its sector ends restored.
file_record:
        mov eax, 'FILE'
        ; fall through

; DI = a record with mark EAX: ends a start that finds another one or torn
; sector ends.
fixup:
        cmp [di], eax
        jne missing
        mov si, di
        add si, [di+4]
        mov cx, [di+6]
        dec cx
        jz .done
        cmp cx, MAX_INDEX / 512
        ja missing
        mov bx, di
        lodsw
        xchg ax, dx
.next:  add bx, 512
        cmp [bx-2], dx
        jne missing
        lodsw
        mov [bx-2], ax
        loop .next
.done:  ret

; DI = a file record, EAX = a type: SI = its first attribute of the type
; (data: the unnamed one), CF when there is none.
find_attribute:
        mov si, di
        add si, [di+0x14]
.next:  mov edx, [si]
        cmp edx, 0xFFFFFFFF
        je .none
        mov edx, [si+4]
        cmp edx, 0x18
        jb .none
        cmp edx, MAX_RECORD
        ja .none
        cmp [si], eax
        jne .skip
        cmp eax, 0x80
        jne .found
        cmp byte [si+9], 0
        je .found
.skip:  add si, dx
        mov dx, si
        sub dx, di
        cmp dx, [recsize]
        jb .next
.none:  stc
        ret
.found: clc
        ret

; Looks up [name_at] in the root folder's index (BUF_RECORD): EAX = its
; record, CF when it is not there.
find_file:
        mov word [depth], MAX_DEPTH
        mov di, BUF_RECORD
        mov eax, 0x90
        call find_attribute
        jc .none
        add si, [si+0x14]
        add si, 0x10
.node:  mov ax, si                  ; SI = an index node header
        add ax, [si+4]
        mov [node_end], ax
        add si, [si]
.entry: lea ax, [si+0x10]
        cmp ax, [node_end]
        ja .none
        cmp word [si+8], 0x10
        jb .none
        test byte [si+12], 2
        jnz .down
        call compare
        je .hit
        jb .down
        add si, [si+8]
        jmp short .entry
.down:  test byte [si+12], 1
        jz .none
        dec word [depth]
        jz .none
        mov bx, [si+8]
        mov eax, [si+bx-8]
        mul dword [vcnsize]
        div dword [bps]
        push eax
        mov di, BUF_RECORD
        mov eax, 0xA0
        call find_attribute
        pop eax
        jc .none
        cmp byte [si+8], 0
        je .none
        mov ecx, [idxsecs]
        mov dword [dest], BUF_INDEX
        call read_stream
        mov di, BUF_INDEX
        mov eax, 'INDX'
        call fixup
        mov si, BUF_INDEX + 0x18
        jmp .node
.hit:   mov eax, [si]
        clc
        ret
.none:  stc
        ret

; SI = an index entry: the flags of comparing [name_at] with its name,
; letters folded to capitals (ZF equal, CF the name sorts first).
compare:
        pusha
        mov di, [name_at]
        movzx cx, byte [di]
        inc di
        mov dl, [si+0x50]
        add si, 0x52
.char:  jcxz .ours_ended
        test dl, dl
        jz .theirs_ended
        lodsw
        cmp ax, 'a'
        jb .upper
        cmp ax, 'z'
        ja .upper
        sub ax, 0x20
.upper: movzx bx, byte [di]
        inc di
        cmp bx, ax
        jne .done
        dec cx
        dec dl
        jmp short .char
.ours_ended:
        mov al, 0
        cmp al, dl
        jmp short .done
.theirs_ended:
        test cx, cx                 ; not zero, no carry: ours sorts after
.done:  popa
        ret

; SI = a non-resident attribute, EAX = its first sector, CX = the count:
; the sectors to linear [dest], holes as zeros.
read_stream:
.next:  push eax
        call map_sector
        jc .hole
        call read_sector
        jmp short .read
.hole:  push cx
        mov edi, [dest]
        mov ebx, edi
        shr ebx, 4
        mov es, bx
        and di, 15
        mov cx, [bps]
        xor al, al
        rep stosb
        push ds
        pop es
        mov eax, [bps]
        add [dest], eax
        pop cx
.read:  pop eax
        inc eax
        loop .next
        ret

; SI = a non-resident attribute, EAX = a sector of its stream: EAX = the
; volume sector, CF for a hole. A sector past the runs ends the start.
map_sector:
        push si
        push ebx
        push ecx
        push edx
        push edi
        xor edx, edx
        div dword [spc]
        mov [m_vcn], eax
        mov [m_rem], edx
        and dword [m_cur], 0
        add si, [si+0x20]
        xor ebx, ebx                ; the run's first cluster
.run:   lodsb
        test al, al
        jz missing
        mov ah, al
        mov cl, al
        and cl, 15
        mov ch, 0
        push ax
        call run_number
        mov edi, eax                ; clusters in the run
        pop ax
        mov cl, ah
        shr cl, 4
        mov ch, 1
        push cx
        call run_number
        add ebx, eax
        pop cx
        mov eax, [m_vcn]
        sub eax, [m_cur]
        cmp eax, edi
        jb .in
        add [m_cur], edi
        jmp short .run
.in:    test cl, cl
        stc
        jz .out                     ; no place: a hole
        add eax, ebx
        mul dword [spc]
        add eax, [m_rem]
        clc
.out:   pop edi
        pop edx
        pop ecx
        pop ebx
        pop si
        ret

; SI = CL little-endian bytes, signed when CH is 1: EAX = their low 32 bits,
; SI moved past them.
run_number:
        movzx dx, cl
        add si, dx
        push si
        xor eax, eax
        test cl, cl
        jz .done
        dec si
        movzx eax, byte [si]
        test ch, ch
        jz .more
        movsx eax, al
.more:  dec cl
        jz .done
        dec si
        shl eax, 8
        mov al, [si]
        jmp short .more
.done:  pop si
        ret

names:  db 7, 'BOOTMGR'
        db 5, 'NTLDR'
        db 0

        times 4037 - ($ - $$) db 0
