# The JDK the Java binding builds against: javac and jar for the Java side,
# jni.h and libjvm for the native side. Sets KEL_JDK_FOUND.
# FindJNI does not look where Debian keeps versioned JDKs, so the JDK home is
# taken from the javac that FindJava found, and only the VM is required (a
# headless JDK has no AWT).
find_package(Java 17 COMPONENTS Development QUIET)
set(KEL_JDK_FOUND FALSE)
if(Java_FOUND)
  if(NOT JAVA_HOME AND NOT DEFINED ENV{JAVA_HOME})
    get_filename_component(_kel_java_home ${Java_JAVAC_EXECUTABLE} REALPATH)
    get_filename_component(_kel_java_home ${_kel_java_home} DIRECTORY)
    get_filename_component(JAVA_HOME ${_kel_java_home} DIRECTORY)
  endif()
  find_package(JNI COMPONENTS JVM QUIET)
  if(JNI_FOUND)
    include(UseJava)
    set(KEL_JDK_FOUND TRUE)
  endif()
endif()
