/* Start-up code of the logger image, linked at 0x10000. The boot code below 0x10000 starts
   the image at Reset_Handler with the core at 60 MHz and hands every exception vector on to
   the table below. ARM7TDMI-S, ARM state throughout. */

        .syntax unified
        .arm

/* Program status register mode bits (ARM Architecture Reference Manual, ARMv4T). */
        .equ    Mode_USR, 0x10
        .equ    Mode_FIQ, 0x11
        .equ    Mode_IRQ, 0x12
        .equ    Mode_SVC, 0x13
        .equ    Mode_ABT, 0x17
        .equ    Mode_UND, 0x1B
        .equ    Mode_SYS, 0x1F
        .equ    I_Bit,    0x80          /* IRQ disabled when set */
        .equ    F_Bit,    0x40          /* FIQ disabled when set */

/* Stack of each mode, carved from Top_Stack downward in this order. The handlers run on the
   Supervisor stack: 52 bytes of saved registers per nesting level plus their own frames. */
        .equ    UND_Stack_Size, 128
        .equ    ABT_Stack_Size, 128
        .equ    FIQ_Stack_Size, 128
        .equ    IRQ_Stack_Size, 512
        .ifndef SVC_Stack_Size
        .equ    SVC_Stack_Size, 128     /* a test image builds with less (cmake/chip.cmake) */
        .endif
        .ifndef USR_Stack_Size
        .equ    USR_Stack_Size, 2048
        .endif
        .equ    Stack_Size, UND_Stack_Size + ABT_Stack_Size + FIQ_Stack_Size + IRQ_Stack_Size + SVC_Stack_Size + USR_Stack_Size

        .equ    VICVectAddr, 0xFFFFF030

/* The stack area itself; the linker script places it above .bss and names its top. */
        .section .stack, "aw", %nobits
        .balign 8
        .global __stack_start__
__stack_start__:
        .space  Stack_Size

/* Exception vectors at the image base: seven loads of the program counter from the address
   words that follow, and a no-operation in the reserved entry. */
        .section .vectors, "ax", %progbits
        .global _startup
_startup:
Vectors:
        ldr     pc, Reset_Addr
        ldr     pc, Undef_Addr
        ldr     pc, SWI_Addr
        ldr     pc, PAbt_Addr
        ldr     pc, DAbt_Addr
        nop
        ldr     pc, IRQ_Addr
        ldr     pc, FIQ_Addr

Reset_Addr:     .word   Reset_Handler
Undef_Addr:     .word   Undef_Handler
SWI_Addr:       .word   0               /* the firmware issues no SWI */
PAbt_Addr:      .word   PAbt_Handler
DAbt_Addr:      .word   DAbt_Handler
                .word   0               /* reserved */
IRQ_Addr:       .word   __IRQ_Wrapper
FIQ_Addr:       .word   FIQ_Handler

/* No recovery from these: stop where a debugger can find it. */
Undef_Handler:  b       Undef_Handler
PAbt_Handler:   b       PAbt_Handler
DAbt_Handler:   b       DAbt_Handler
FIQ_Handler:    b       FIQ_Handler

        .text
        .global Reset_Handler
        .type   Reset_Handler, %function
Reset_Handler:
        /* Every mode its own stack, with IRQ and FIQ off while it is being set. */
        ldr     r0, =Top_Stack

        msr     CPSR_c, #Mode_UND | I_Bit | F_Bit
        mov     sp, r0
        sub     r0, r0, #UND_Stack_Size

        msr     CPSR_c, #Mode_ABT | I_Bit | F_Bit
        mov     sp, r0
        sub     r0, r0, #ABT_Stack_Size

        msr     CPSR_c, #Mode_FIQ | I_Bit | F_Bit
        mov     sp, r0
        sub     r0, r0, #FIQ_Stack_Size

        msr     CPSR_c, #Mode_IRQ | I_Bit | F_Bit
        mov     sp, r0
        sub     r0, r0, #IRQ_Stack_Size

        msr     CPSR_c, #Mode_SVC | I_Bit | F_Bit
        mov     sp, r0
        sub     r0, r0, #SVC_Stack_Size

        /* System mode, interrupts on at the core: the VIC alone decides what reaches it. */
        msr     CPSR_c, #Mode_SYS
        mov     sp, r0

        /* Initialised data: its image sits in flash right after the code. */
        ldr     r1, =_etext
        ldr     r2, =_data
        ldr     r3, =_edata
1:      cmp     r2, r3
        ldrlo   r0, [r1], #4
        strlo   r0, [r2], #4
        blo     1b

        /* Zero-initialised data. */
        mov     r0, #0
        ldr     r1, =__bss_start__
        ldr     r2, =__bss_end__
2:      cmp     r1, r2
        strlo   r0, [r1], #4
        blo     2b

        /* Constructor table (empty: the firmware has no dynamic initialisers). */
        ldr     r4, =__ctors_start__
        ldr     r5, =__ctors_end__
3:      cmp     r4, r5
        beq     4f
        ldr     r6, [r4], #4
        mov     lr, pc
        bx      r6
        b       3b

4:      ldr     lr, =__exit_ARM
        ldr     r0, =main
        bx      r0
        .size   Reset_Handler, . - Reset_Handler

        .global __exit_ARM
__exit_ARM:
        b       __exit_ARM

/* IRQ entry. Reading VICVectAddr starts service of the active slot: it and every lower slot
   stay held off until the handler writes VICVectAddr. The handler runs in Supervisor mode
   with interrupts enabled, so a higher slot can nest; each level keeps the return address,
   SPSR and r0 on the IRQ stack, r1-r12 and lr_svc on the Supervisor stack.
   IRQs go off again before the level's registers come off the Supervisor stack: the handler
   has ended its slot's service, so a source still asserted (the next byte in UART1's FIFO)
   would otherwise enter again on top of the 52 bytes not yet popped, one level per waiting
   byte, far past the 128-byte stack. It is taken once the wrapper has returned instead. */
        .global __IRQ_Wrapper
        .type   __IRQ_Wrapper, %function
__IRQ_Wrapper:
        sub     lr, lr, #4
        stmfd   sp!, {lr}
        mrs     lr, SPSR
        stmfd   sp!, {lr}
        stmfd   sp!, {r0}

        ldr     lr, =VICVectAddr
        ldr     r0, [lr]

        msr     CPSR_c, #Mode_SVC
        stmfd   sp!, {r1-r12, lr}

        mov     lr, pc
        bx      r0

        msr     CPSR_c, #Mode_SVC | I_Bit
        ldmfd   sp!, {r1-r12, lr}
        msr     CPSR_c, #Mode_IRQ | I_Bit
        ldmfd   sp!, {r0}
        ldmfd   sp!, {lr}
        msr     SPSR_cxsf, lr
        ldmfd   sp!, {pc}^
        .size   __IRQ_Wrapper, . - __IRQ_Wrapper

        .end
