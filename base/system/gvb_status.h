// Status codes shared by every part of the system: 0 is success, errors are negative.
// Codes that belong to one module live in that module's header.
#ifndef GVB_STATUS_H
#define GVB_STATUS_H

#define GVB_SUCCESS 0
#define GVB_CHANNEL_FAILURE (-1)        /* short transfer or broken connection */
#define GVB_NET_FAILURE (-10)           /* what callers report for a channel failure */
#define GVB_SERVER_NO_MEMORY (-12)      /* out of memory on the server side */
#define GVB_CLIENT_NO_MEMORY (-13)      /* out of memory in the client */
#define GVB_INVALID_SHAPE (-27)
#define GVB_INVALID_COLUMN_VALUE (-41)  /* a value the column or the wire cannot carry */
#define GVB_DBMS_ERROR (-51)            /* detail in the extended error record */
#define GVB_INVALID_POINTER (-65)
#define GVB_INVALID_PARAM_VALUE (-66)
#define GVB_PROTOCOL_UNSUPPORTED (-88)
#define GVB_READ_NO_MEMORY (-999)       /* an allocation failed while reading a value */

#endif
