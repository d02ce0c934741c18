/* The shared library is the ffi archive linked whole; this unit only gives the
   target a source of its own. */
typedef int tovrek_shared_library_unit;
