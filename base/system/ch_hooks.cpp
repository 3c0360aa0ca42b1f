// The operation tables of the transports and of the intercept log that the channel calls.
// A module that provides one points its pointer at its table here.
#include "system/ch_intercept.h"
#include "system/ch_transport.h"

extern "C" {

extern const ch_xdr_transport_ops ch_xdr_transport_table;     // xdr_transport.cpp
extern const ch_memory_transport_ops ch_cmem_transport_ops;  // ch_cmem.cpp
extern const ch_memory_transport_ops ch_shm_transport_ops;   // shm_transport.cpp
extern const ch_intercept_ops ch_intercept_log_ops;          // ch_intercept.cpp

const ch_xdr_transport_ops* ch_xdr_ops = &ch_xdr_transport_table;
const ch_memory_transport_ops* ch_cmem_ops = &ch_cmem_transport_ops;
const ch_memory_transport_ops* ch_shm_ops = &ch_shm_transport_ops;
const ch_intercept_ops* ch_intercept = &ch_intercept_log_ops;
ch_intercept_record_op ch_intercept_record = [](FILE* file, const char* direction, int32_t kind, const void* records,
                                                int32_t count) {
  CH_intercept_record(file, direction, static_cast<CH_record_kind>(kind), records, count);
};

}
