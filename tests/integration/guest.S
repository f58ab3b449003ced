# A boot sector that powers the machine off when its ACPI power button is pressed, and does
# nothing else: a guest that stops at once, for tests. For QEMU's q35 machine, whose ICH9 chipset
# has its ACPI power management registers at the I/O base (PMBASE) that the firmware programs
# into the LPC bridge, PCI 00:1f.0, at config offset 0x40.
#
# QEMU sets the power button's status bit only while its enable bit is set, so the sector sets
# that bit, then sleeps and looks at the status after each firmware timer tick (18.2 Hz): no
# interrupt handler needed. On a press it writes SLP_EN with sleep type 0, which is S5 (soft off)
# on this machine, and QEMU powers off.
#
# Built by guest.py: as --32 -o guest.o guest.S
#                   ld -m elf_i386 -Ttext=0x7c00 --oformat=binary -o guest.bin guest.o

.set PCI_CONFIG_ADDRESS, 0xcf8
.set PCI_CONFIG_DATA, 0xcfc
.set LPC_PMBASE, 0x8000f840     # enable bit, bus 0, device 0x1f, function 0, register 0x40
.set PMBASE_MASK, 0xff80        # bits 15:7 hold the base; bit 0 always reads 1
.set PM1_STS, 0                 # offsets from PMBASE
.set PM1_EN, 2
.set PM1_CNT, 4
.set PWRBTN, 0x0100             # bit 8 in both PM1_STS and PM1_EN
.set SLP_EN_S5, 0x2000          # SLP_EN (bit 13), SLP_TYP (bits 12:10) 0

.code16
.text
.globl _start
_start:
    cli
    xor %ax, %ax
    mov %ax, %ds
    mov %ax, %ss
    mov $0x7c00, %sp

    mov $LPC_PMBASE, %eax
    mov $PCI_CONFIG_ADDRESS, %dx
    out %eax, %dx
    mov $PCI_CONFIG_DATA, %dx
    in %dx, %ax
    and $PMBASE_MASK, %ax
    mov %ax, %bx

    # A press from before this point is forgotten (the status bit is cleared by writing 1).
    mov $PWRBTN, %ax
    lea PM1_STS(%bx), %dx
    out %ax, %dx
    lea PM1_EN(%bx), %dx
    out %ax, %dx

    sti
wait_for_button:
    hlt
    lea PM1_STS(%bx), %dx
    in %dx, %ax
    test $PWRBTN, %ax
    jz wait_for_button

    lea PM1_CNT(%bx), %dx
    mov $SLP_EN_S5, %ax
    out %ax, %dx
halt:
    cli
    hlt
    jmp halt

    .org 510
    .word 0xaa55                # the firmware boots a sector only with this signature
