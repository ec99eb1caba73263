// What the Java component shares with its tests: the settings it turns into options of the
// virtual machine, none of which needs a virtual machine.
#ifndef KELP_LDR_JAVA_LDR_JAVA_PRIVATE_H
#define KELP_LDR_JAVA_LDR_JAVA_PRIVATE_H

#include <string>
#include <vector>

// A ';' list of the system's own with every '"' removed; empty entries are kept, an empty
// text has none.
std::vector<std::string> LDR__java_split_list(const char* text);

// "-Djava.class.path=" and the interface jars found, then $ZRII_CLASSPATH_PRELOAD, joined by
// ':'. Notes in the system log when no jar is found.
std::string LDR__java_class_path_option();

// Cuts $ZRII_JVM_OPTIONS-style text into options, logging each: 0, or the code of the first
// refused option (3600020 a class path, 3600021 no leading '-') with that option in *refused.
int LDR__parse_jvm_options(const char* text, std::vector<std::string>* options,
                           std::string* refused);

// What LDR_install_java_signal_handlers makes of the error module's answer.
void LDR__java_signal_status(int status);

#endif
