/* The shared library has no code of its own: it is made of the static
   libraries linked whole into it (see CMakeLists.txt). */
