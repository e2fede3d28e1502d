/* Gathers the firmware library's RAM into sections of its own so the simulated reset can
   restore initialised data from a pristine copy and clear zero-initialised data. */
SECTIONS {
  fw_data : { __fw_data_start = .; *libfirmware.a:*(.data .data.*) __fw_data_end = .; }
  fw_bss (NOLOAD) : { __fw_bss_start = .; *libfirmware.a:*(.bss .bss.* COMMON) __fw_bss_end = .; }
} INSERT AFTER .bss;
