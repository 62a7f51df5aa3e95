// Every line of the Java binding is written under the JNI module.
#ifndef KEL_JNI_DETAIL_JNI_LOG_H
#define KEL_JNI_DETAIL_JNI_LOG_H

#include "log/kel_log.h"

#define JNI_LOG(level, ...) KEL_LOG(::kel_utils::log::JNI, (level), __VA_ARGS__)

#endif
