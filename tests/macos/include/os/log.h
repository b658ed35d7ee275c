// Declarations only, written from Apple's public documentation of the unified
// logging system for the macOS syntax check. The log macros expand to the
// compiler's os_log format check (the format must be a string constant whose
// conversions match the arguments) and log nothing.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __OBJC__
#import <Foundation/NSObject.h>
@protocol OS_os_log <NSObject>
@end
typedef NSObject<OS_os_log> *os_log_t;
#else
typedef struct os_log_s *os_log_t;
#endif

typedef uint8_t os_log_type_t;
#define OS_LOG_TYPE_DEFAULT ((os_log_type_t)0x00)
#define OS_LOG_TYPE_INFO ((os_log_type_t)0x01)
#define OS_LOG_TYPE_DEBUG ((os_log_type_t)0x02)
#define OS_LOG_TYPE_ERROR ((os_log_type_t)0x10)
#define OS_LOG_TYPE_FAULT ((os_log_type_t)0x11)

#ifdef __cplusplus
extern "C" {
#endif
extern os_log_t parlune_standin_os_log_default;
extern os_log_t parlune_standin_os_log_disabled;
#define OS_LOG_DEFAULT parlune_standin_os_log_default
#define OS_LOG_DISABLED parlune_standin_os_log_disabled

os_log_t os_log_create(const char *subsystem, const char *category);
bool os_log_type_enabled(os_log_t oslog, os_log_type_t type);
#ifdef __cplusplus
}
#endif

#define os_log_with_type(log, type, format, ...)                                                   \
  do {                                                                                             \
    (void)(os_log_t)(log);                                                                         \
    (void)(os_log_type_t)(type);                                                                   \
    char parlune_standin_os_log_buffer[__builtin_os_log_format_buffer_size(format, ##__VA_ARGS__)]; \
    __builtin_os_log_format(parlune_standin_os_log_buffer, format, ##__VA_ARGS__);                  \
  } while (0)
#define os_log(log, format, ...) os_log_with_type(log, OS_LOG_TYPE_DEFAULT, format, ##__VA_ARGS__)
#define os_log_info(log, format, ...) os_log_with_type(log, OS_LOG_TYPE_INFO, format, ##__VA_ARGS__)
#define os_log_debug(log, format, ...) os_log_with_type(log, OS_LOG_TYPE_DEBUG, format, ##__VA_ARGS__)
#define os_log_error(log, format, ...) os_log_with_type(log, OS_LOG_TYPE_ERROR, format, ##__VA_ARGS__)
#define os_log_fault(log, format, ...) os_log_with_type(log, OS_LOG_TYPE_FAULT, format, ##__VA_ARGS__)
