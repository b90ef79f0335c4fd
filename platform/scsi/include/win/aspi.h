// The ASPI layer: SCSI requests by host adapter and target, for programs that drive CD writers
// through it. Its backend is the module "WNASPI32" (lib/WNASPI32.so, loaded by name) over the
// SCSI layer of win/scsi.h: host adapters are the SCSI hosts holding a CD/DVD device (type 4 or
// 5), numbered from 0 in host order; their targets are the host's devices in order, logical unit
// 0; an adapter's identifier is its host's driver name. Simulated drives (TALMO_MMCSIM) stand
// behind it as on the machine.
//
// Requests run to their end inside SendASPI32Command: the answer is their final status, and an
// execute request with SRB_EVENT_NOTIFY signals its event before the call returns (even one
// refused at once). Commands get the time-outs of win/scsi.h.
//
// The layer also answers the drive filter's commands itself (a drive never sees them): TEST UNIT
// READY (6 bytes, no data) with a code in byte 1 or 2, answered CHECK CONDITION with sense key 6,
// ASC FFh and the value in the qualifier: byte 2 = 1 version (130), 4 block (exclusive use),
// 5 unblock, 6 select blocking type, 11 drive letter ('#' without one); byte 1 = 3 / 2 filter
// flag on / off, 4 flag query (1 set, 0 clear). A block that cannot be had answers 02/04/00.
#pragma once

#include <cstdint>

#include "win/base.h"

// Request codes.
#define SC_HA_INQUIRY 0x00
#define SC_GET_DEV_TYPE 0x01
#define SC_EXEC_SCSI_CMD 0x02

// Request status.
#define SS_PENDING 0x00
#define SS_COMP 0x01
#define SS_ABORTED 0x02
#define SS_ERR 0x04
#define SS_INVALID_CMD 0x80
#define SS_INVALID_HA 0x81
#define SS_NO_DEVICE 0x82

// Request flags of an execute request.
#define SRB_DIR_IN 0x08
#define SRB_DIR_OUT 0x10
#define SRB_EVENT_NOTIFY 0x40

#define ASPI_SENSE_LEN 32

// Every request starts with this header.
struct AspiHeader {
    std::uint8_t command;  // SC_*
    std::uint8_t status;   // SS_*, set by the layer
    std::uint8_t adapter;
    std::uint8_t flags;
    std::uint32_t reserved;
};

struct AspiHostInquiry {
    AspiHeader header;
    std::uint8_t adapterCount;  // filled for any adapter number
    std::uint8_t hostId;
    std::uint8_t managerId[16];
    std::uint8_t identifier[16];  // the host's driver name, zero-padded
    std::uint8_t unique[16];
};

struct AspiDeviceType {
    AspiHeader header;
    std::uint8_t target;
    std::uint8_t lun;
    std::uint8_t deviceType;  // peripheral device type; SS_NO_DEVICE when there is none
    std::uint8_t reserved;
};

struct AspiExecute {
    AspiHeader header;
    std::uint8_t target;
    std::uint8_t lun;
    std::uint16_t reserved1;
    std::uint32_t bufferLength;
    std::uint8_t* buffer;
    std::uint8_t senseLength;  // at most ASPI_SENSE_LEN
    std::uint8_t cdbLength;
    std::uint8_t hostStatus;
    std::uint8_t targetStatus;  // SCSI status (2 check condition)
    HANDLE event;               // signalled when the request ends (SRB_EVENT_NOTIFY)
    std::uint8_t cdb[16];
    std::uint8_t sense[ASPI_SENSE_LEN];
};

// The module's entry points, fetched by name with GetProcAddress.
using GetASPI32SupportInfoProc = DWORD (*)();  // low byte: adapter count; 01h in bits 8-15
using SendASPI32CommandProc = DWORD (*)(void* request);  // the request's final status
using GetASPI32DLLVersionProc = DWORD (*)();             // low byte major, next byte minor

// The layer's own version.
#define ASPI_LAYER_VERSION 0x0004  // 4.0
