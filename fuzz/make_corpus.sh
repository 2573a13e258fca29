#!/usr/bin/env bash
# Writes the seed corpora in corpus/<target>/: a few well-formed inputs per fuzz target, built
# from what the camera and its boot loaders send. Run it after a change of an input's layout and
# commit what it writes.
set -euo pipefail
cd "$(dirname "$0")/corpus"

# Hex bytes ("90 41 FF") to binary on standard output.
bytes() {
    local b
    for b in $*; do printf "\\x$b"; done
}

# CRC-16 of the boot-loader link (polynomial 0x1021, start 0xFFFF) of hex bytes, as two hex bytes.
crc16() {
    local crc=$((0xFFFF)) b x
    for b in $*; do
        x=$((((crc >> 8) ^ 0x$b) & 0xFF))
        x=$((x ^ (x >> 4)))
        crc=$((((crc << 8) ^ x ^ (x << 5) ^ (x << 12)) & 0xFFFF))
    done
    printf '%02X %02X' $((crc >> 8)) $((crc & 0xFF))
}

# seed TARGET NAME HEX...
seed() {
    mkdir -p "$1"
    bytes "${@:3}" >"$1/$2"
}

rm -rf ./*

# First byte: the wait (its value modulo 6) and the address 1 (its value / 8 modulo 8).
seed visca_reply ack-and-completion 0C 90 41 FF 90 51 FF
seed visca_reply error-then-ack 0C 90 60 02 FF 90 41 FF 90 51 FF
seed visca_reply ack-only 0D 90 41 FF
seed visca_reply completion-only 0E 90 51 FF
seed visca_reply ok-status 0F 90 50 01 FF
seed visca_reply value 0A 90 50 02 FF
seed visca_reply serial-number 0B 90 50 54 58 2D 32 30 32 36 FF
seed visca_reply serial-number-empty 0B 90 50 FF

seed isp_ack accepted B0 01 FF
seed isp_ack refused B0 00 FF
seed isp_ack noise-first 12 34 B0 01 FF
{
    bytes B0 05
    head -c 1100 /dev/zero | tr '\0' '\047'
} >isp_ack/no-acknowledgement

seed dsp_reply accepted 90 50 01 FF
seed dsp_reply refused 90 50 02 FF
seed dsp_reply ack-first 90 41 FF 90 50 01 FF

# The smallest image the DSP leg takes: a header adding up to 731, the rest zero.
mkdir -p dsp_image
{
    bytes 3D 3D 3D 3D 3D 3D 3D 3D 3D 3D 3D 3C
    head -c $((31951 - 12)) /dev/zero
} >dsp_image/smallest

# Identification records: the first byte carries the read support (80), the CRC (40) and the
# protocol version; the version string ends in 00.
version="54 42 4C 20 31 2E 30 00" # "TBL 1.0"
hc08="81 10 00 FF FF FF 00 FF C0 00 40 00 40 00 00 00 00 00 00 00 00 $version"
s08="82 00 12 01 10 00 FF C0 FF 80 FF C0 02 00 00 40 $version"
large_s08="8A 00 15 01 00 40 00 01 00 00 FF 80 FF 80 02 00 00 40 $version"
coldfire="84 0C 15 00 00 00 01 00 00 04 00 00 01 FF FF 00 00 04 00 00 00 04 00 00 00 04 00 00 00 00 80 $version"
kinetis="89 00 00 00 10 00 00 00 01 00 00 00 00 00 00 FF FF 00 00 04 00 00 00 01 00 FF FF FF FF 00 00 00 00 $version"
kinetis_crc_body="C9 ${kinetis#89 }"
kinetis_crc="$kinetis_crc_body $(crc16 49 $kinetis_crc_body)"
seed mcu_identification hc08 $hc08
seed mcu_identification s08 $s08
seed mcu_identification large-s08 $large_s08
seed mcu_identification coldfire $coldfire
seed mcu_identification kinetis $kinetis
seed mcu_identification kinetis-crc $kinetis_crc

# Image length (2 bytes, least significant first), the image, then the boot loader's side: the
# record, the acknowledge (FC) of the erase and of the write, and the data read back.
image="00 10 20 30 40 50 60 70 80 90 A0 B0 C0 D0 E0 F0"
seed boot_loader kinetis 10 00 $image $kinetis FC FC $image
seed boot_loader kinetis-read-back-differs 10 00 $image $kinetis FC FC ${image%F0}F1
seed boot_loader kinetis-erase-refused 10 00 $image $kinetis FE FE FC FC $image

# The image length is 1000 + 64 * the first byte; then the sync and transfer echoes, the
# answers to the password, the writer load, the writer's checksum and the image command, and
# one answer per page.
seed cm_answer five-pages 01 86 10 10 10 10 06 06 06 06 06 06
seed cm_answer too-short 00 86 10 10 10 10
seed cm_answer page-refused 01 86 10 10 10 10 06 06 15

mkdir -p camera_keys
printf '[KEYS]\nDOWNLOAD_MODE_KEY=01 02 03\nISP_COMMAND_KEY=11 12 13 14\nCM_BOOT_PASSWORD=0x01020304\n' \
    >camera_keys/all-keys
printf '[KEYS]\nCM_BOOT_PASSWORD=A1B2C3D4\n' >camera_keys/password-only
printf '; no keys here\n[OTHER]\nA=1\n' >camera_keys/other-group
