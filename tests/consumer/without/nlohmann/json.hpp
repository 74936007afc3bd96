// Stands in for nlohmann-json ahead of the system's copy: the libraries a user installs or adds as a
// subdirectory need none of it (only the program's run.json and JSON report use it).
#error "a header of the vorpel libraries includes nlohmann-json, which their users do not have to install"
