// Java programs: one virtual machine in the process, driven through JNI.
//
// The virtual-machine library is never linked: it is loaded as "jvm" through the loader when
// the first program needs it. Every operation runs inside a local frame of its own, so the
// strings, arrays and exceptions it makes are released when it returns; a host thread never
// returns to Java, and local references would otherwise live as long as the process.
#include <jni.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kelp/cfi/cfi.h"
#include "kelp/env/env.h"
#include "kelp/error/error.h"
#include "kelp/ldr/java/ldr_java_private.h"
#include "kelp/ldr/ldr.h"
#include "kelp/mach/mach.h"
#include "kelp/sm/sm.h"

namespace {

constexpr jint kJniVersion = 0x10004;  // JNI 1.4
constexpr int kFileTypeJar = 178;
constexpr int kFileTypeClass = 179;
constexpr int kBadProctype = 1105017;
constexpr int kExternalErrorCode = 67;
// The number of local references a frame is sure to have room for. Loops that may make more delete
// each reference as they go.
constexpr jint kFrameCapacity = 16;

// JNI look-ups want slashes between package names, while the error messages write the same class
// with dots.
constexpr char kInterfaceClass[] = "htopen/BaseSession_impl";
constexpr char kLoadJarSignature[] = "(Ljava/lang/String;)Ljava/lang/Class;";
constexpr char kCustomLoadClassSignature[] =
    "([Ljava/lang/String;Ljava/lang/String;)Ljava/lang/Class;";
// The accepted shapes of a program's entry method: an argument array with no result, an argument
// array with an int result, and no arguments with an int result.
constexpr char kArgsVoid[] = "([Ljava/lang/String;)V";
constexpr char kArgsInt[] = "([Ljava/lang/String;)I";
constexpr char kNoArgsInt[] = "()I";
constexpr char kInitFailed[] = "Can't initialize the Java VM";

using GetDefaultArgsFn = jint (*)(void*);
using CreateVmFn = jint (*)(JavaVM**, void**, void*);

// A loaded program: the environment of the thread that loaded it and its class (a global
// reference, so that the class outlives the loading call's frame).
struct JavaProgram {
  JNIEnv* env;
  jclass cls;
};

// These three are filled by create_jvm and cleared together by forget_jvm_library. The two
// function pointers lead into the library, so they mustn't outlive it.
LDR_image_s* jvm_library = nullptr;
GetDefaultArgsFn get_default_args = nullptr;
CreateVmFn create_vm = nullptr;
JavaVM* jvm = nullptr;
// Borrowed from the caller of LDR_run_java_method and not copied, so it is set only while that
// call is inside Java.
const char* running_path = nullptr;
// Only handles made here are ever used: anything else would be read as JNI data.
std::vector<JavaProgram*> programs;

// Compares addresses without reading through the handle, so an unknown one is refused before it is
// dereferenced. Unloading takes a program off the list.
bool is_program(const void* handle) {
  return handle != nullptr && std::find(programs.begin(), programs.end(), handle) != programs.end();
}

// Adds the outcome to the base of the loader's error codes; LDR_load_java_class subtracts the base
// again to get its return value. Callers use their pointers straight after a failed test has
// raised, so this must not return.
[[noreturn]] void raise_outcome(int outcome, const char* format, const char* arg = nullptr) {
  LDR_init_error_table();
  ERROR_raise(ERROR_line, LDR_ERROR_BASE + outcome, format, arg);
}

// The calling thread's environment, or NULL when it is not attached to the virtual machine.
JNIEnv* current_env() {
  if (jvm == nullptr) return nullptr;
  void* env = nullptr;
  if (jvm->GetEnv(&env, kJniVersion) != JNI_OK) return nullptr;
  return static_cast<JNIEnv*>(env);
}

// The program's environment when the calling thread is the one that loaded it.
JNIEnv* env_of(const JavaProgram* program) {
  // JNI gives each attached thread an environment of its own, so equal pointers mean the same
  // thread. A program is therefore run, checked and unloaded only on the thread that loaded it.
  JNIEnv* env = current_env();
  return env != nullptr && env == program->env ? env : nullptr;
}

class LocalFrame {
 public:
  // Pushing can fail for lack of memory and then leaves a Java exception pending. Callers must
  // test pushed() before they make references, and the destructor pops only a frame that was
  // really pushed.
  explicit LocalFrame(JNIEnv* env) : env_(env), pushed_(env->PushLocalFrame(kFrameCapacity) == 0) {}
  ~LocalFrame() {
    if (pushed_) env_->PopLocalFrame(nullptr);
  }
  LocalFrame(const LocalFrame&) = delete;
  LocalFrame& operator=(const LocalFrame&) = delete;
  bool pushed() const { return pushed_; }

 private:
  JNIEnv* env_;
  bool pushed_;
};

// The text of a Java string, or false when there is none.
bool string_text(JNIEnv* env, jobject object, std::string* out) {
  if (object == nullptr) return false;
  const char* chars = env->GetStringUTFChars(static_cast<jstring>(object), nullptr);
  if (chars == nullptr) {
    // A null here means that memory ran out and an exception is pending. It is cleared because
    // most JNI calls may not be made while one is.
    env->ExceptionClear();
    return false;
  }
  *out = chars;
  env->ReleaseStringUTFChars(static_cast<jstring>(object), chars);
  return true;
}

// object.toString(), or false when it cannot be had.
bool to_string(JNIEnv* env, jmethodID to_string_id, jobject object, std::string* out) {
  // toString runs the program's own code and can throw too. Such an exception is dropped, so that
  // the report on the first one can go on without this part.
  jobject text = env->CallObjectMethod(object, to_string_id);
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    return false;
  }
  const bool ok = string_text(env, text, out);
  env->DeleteLocalRef(text);
  return ok;
}

// Takes the pending exception: "Caught exception: " and its text, then its stack, a line an
// element. Empty when none is pending.
std::string exception_text(JNIEnv* env) {
  jthrowable thrown = env->ExceptionOccurred();
  if (thrown == nullptr) return "";
  // The reference has to be fetched before the clear, which forgets the exception, and the clear
  // has to come before the look-ups below, which may not run with one pending.
  env->ExceptionClear();
  // The reference is taken before this call's own frame is pushed, in whatever frame the caller
  // is in, which may be the thread's base frame: it is released on every way out.
  struct Release {
    JNIEnv* env;
    jobject ref;
    ~Release() { env->DeleteLocalRef(ref); }
  } release{env, thrown};
  std::string text = "Caught exception: ";
  // Declared after the release guard and so destroyed before it: this frame is popped first, and
  // the exception's reference is then deleted in the frame it was made in.
  LocalFrame frame(env);
  if (!frame.pushed()) {
    env->ExceptionClear();
    return text + "\n";
  }
  // The method is looked up on Object, so one id serves both the exception and its stack elements;
  // the call still picks each object's own override.
  jclass object_class = env->FindClass("java/lang/Object");
  jmethodID to_string_id = object_class != nullptr
                               ? env->GetMethodID(object_class, "toString", "()Ljava/lang/String;")
                               : nullptr;
  jclass thrown_class = env->GetObjectClass(thrown);
  jmethodID trace_id =
      thrown_class != nullptr
          ? env->GetMethodID(thrown_class, "getStackTrace", "()[Ljava/lang/StackTraceElement;")
          : nullptr;
  if (env->ExceptionCheck()) env->ExceptionClear();
  std::string part;
  if (to_string_id != nullptr && to_string(env, to_string_id, thrown, &part)) text += part;
  // From here on the text is usable as it stands, so a stack that can't be read shortens the
  // report but doesn't lose it.
  text += "\n";
  if (to_string_id == nullptr || trace_id == nullptr) return text;
  auto trace = static_cast<jobjectArray>(env->CallObjectMethod(thrown, trace_id));
  if (env->ExceptionCheck() || trace == nullptr) {
    env->ExceptionClear();
    return text;
  }
  const jsize n = env->GetArrayLength(trace);
  // Each element adds a line such as "   at Foo.bar(Foo.java:12)"; an element that is null or has
  // no text is left out.
  for (jsize i = 0; i < n; ++i) {
    jobject element = env->GetObjectArrayElement(trace, i);
    if (element != nullptr && to_string(env, to_string_id, element, &part))
      text += "   at " + part + "\n";
    // A deep stack has far more elements than the frame's 16 references, so each is dropped at
    // once.
    env->DeleteLocalRef(element);
  }
  return text;
}

char* transient_text(const std::string& text) { return SM_string_copy(text.c_str()); }

// Callers return this directly: null means that no exception is pending, otherwise the exception
// is taken and cleared.
char* pending_exception_text(JNIEnv* env) {
  if (!env->ExceptionCheck()) return nullptr;
  return transient_text(exception_text(env));
}

// A String[] of the texts, or NULL with an exception pending.
jobjectArray string_array(JNIEnv* env, const std::vector<std::string>& texts) {
  jclass string_class = env->FindClass("java/lang/String");
  if (string_class == nullptr) return nullptr;
  // No texts give an array of length zero and not null, which is what a program run without an
  // argument receives.
  jobjectArray array = env->NewObjectArray(static_cast<jsize>(texts.size()), string_class, nullptr);
  if (array == nullptr) return nullptr;
  for (size_t i = 0; i < texts.size(); ++i) {
    jstring s = env->NewStringUTF(texts[i].c_str());
    if (s == nullptr) return nullptr;
    env->SetObjectArrayElement(array, static_cast<jsize>(i), s);
    // The array keeps the string alive. Dropping the local reference lets a list of any length
    // stay within the frame.
    env->DeleteLocalRef(s);
  }
  return array;
}

// A static method of the program that takes the argument array: the void form, then, for a
// name other than "main", the int form.
jmethodID args_method(JNIEnv* env, jclass cls, const char* name, bool* returns_int) {
  *returns_int = false;
  // A failed look-up leaves an exception pending. For "main" it stays pending on return, and the
  // callers clear it or turn it into text.
  jmethodID id = env->GetStaticMethodID(cls, name, kArgsVoid);
  if (id != nullptr || std::strcmp(name, "main") == 0) return id;
  // The second look-up may not be made while the first one's exception is pending.
  env->ExceptionClear();
  id = env->GetStaticMethodID(cls, name, kArgsInt);
  *returns_int = id != nullptr;
  return id;
}

jclass interface_class(JNIEnv* env) {
  jclass cls = env->FindClass(kInterfaceClass);
  // The Java exception is left pending on purpose: the handler in LDR_load_java_class appends its
  // text to the message.
  if (cls == nullptr)
    raise_outcome(LDR_java_class_not_found, "Can't find java class named htopen.BaseSession_impl");
  return cls;
}

// The class to run, or NULL (an exception may be pending).
jclass find_program_class(JNIEnv* env, int type, const std::string& path, const std::string& dir,
                          const std::string& class_name) {
  if (type == kFileTypeClass) {
    ERROR_lprintf("Running Java class: %s located at %s\n", class_name.c_str(), dir.c_str());
    env->ExceptionClear();
    // The program's own directory leads the list, ahead of the entries from ZRII_CLASSPATH.
    std::vector<std::string> entries{dir};
    for (std::string& e : LDR__java_split_list(ENV_translate_variable("ZRII_CLASSPATH")))
      entries.push_back(std::move(e));
    ERROR_lprintf("Java classpath is \n");
    for (const std::string& e : entries) ERROR_lprintf("%s \n", e.c_str());
    jobjectArray array = string_array(env, entries);
    if (array == nullptr) return nullptr;
    jclass iface = interface_class(env);
    jmethodID load = env->GetStaticMethodID(iface, "CustomLoadClass", kCustomLoadClassSignature);
    if (load == nullptr)
      raise_outcome(LDR_java_class_not_found,
                    "Can't find java method named htopen.BaseSession_impl.CustomLoadClass");
    jstring name = env->NewStringUTF(class_name.c_str());
    if (name == nullptr) return nullptr;
    // The Java side may throw or return null; the caller tests for both and reports either as a
    // class not found.
    return static_cast<jclass>(env->CallStaticObjectMethod(iface, load, array, name));
  }
  if (type == kFileTypeJar) {
    ERROR_lprintf("Running Java jar: %s \n", path.c_str());
    env->ExceptionClear();
    jclass iface = interface_class(env);
    jmethodID load = env->GetStaticMethodID(iface, "LoadJar", kLoadJarSignature);
    if (load == nullptr)
      raise_outcome(LDR_java_class_not_found,
                    "Can't find java method named htopen.BaseSession_impl.LoadJar");
    jstring jar = env->NewStringUTF(path.c_str());
    if (jar == nullptr) return nullptr;
    return static_cast<jclass>(env->CallStaticObjectMethod(iface, load, jar));
  }
  // A file that is neither a class nor a jar ends here with no exception pending, and the null
  // alone makes the caller report it.
  return nullptr;
}

// The program's directory, class name and file type.
void split_program_path(const char* path, std::string* dir, std::string* class_name, int* type) {
  char* d = nullptr;
  char* n = nullptr;
  const int status = path != nullptr ? CFI_split_filespec(path, 0, &d, &n) : -1;
  if (status != 0 || n == nullptr) {
    // Both parts are freed before the raise, which throws past this function; either may be null
    // here.
    SM_free(d);
    SM_free(n);
    raise_outcome(LDR_java_class_not_found, "Can't find java class named %s",
                  path != nullptr ? path : "(null)");
  }
  *dir = d != nullptr ? d : "";
  const std::string name = n;
  SM_free(d);
  SM_free(n);
  // Only the last extension goes: "Foo.class" gives Foo and "my.app.jar" gives my.app. A name
  // without a dot is kept whole.
  const size_t dot = name.rfind('.');
  *class_name = dot == std::string::npos ? name : name.substr(0, dot);
  *type = 0;
  // The type is taken from the name with its extension. It was set to 0 first, which matches
  // neither known type.
  CFI_get_file_type(name.c_str(), type);
}

void forget_jvm_library() {
  // The shared pointers are cleared before the unload, so nothing stale is left behind even if the
  // unload throws.
  LDR_image_s* library = jvm_library;
  jvm_library = nullptr;
  get_default_args = nullptr;
  create_vm = nullptr;
  if (library != nullptr) LDR_unload_image(library, 1);
}

// Works in stages: check the directory, load the library, find its two entry points, gather the
// options, create the machine. Any stage may raise; the clean-up is left to LDR_start_jvm, which
// also stores the result.
JavaVM* create_jvm() {
  const char* dir = ENV_translate_variable("ZRII_JVM_LIBRARY_DIR");
  if (LDR_check_zrii_jvm_library(dir) != 0) {
    LDR_init_error_table();
    ERROR_raise(ERROR_line, LDR_ERROR_BASE + LDR_jvm_library_not_found,
                "%sThis variable's current value is : %s . \n",
                ERROR_decode(LDR_ERROR_BASE + LDR_jvm_library_not_found),
                dir != nullptr ? dir : "(null)");
  }
  LDR_success_t outcome = LDR_success;
  // The image goes straight into the shared variable and not a local one, so that the handler in
  // LDR_start_jvm can unload it when a later stage raises.
  jvm_library = LDR_load_imageEx("jvm", LDR_MODE_MODULE, dir, 0, &outcome);
  if (outcome != LDR_success || jvm_library == nullptr)
    raise_outcome(
        LDR_jvm_library_not_found,
        "Can not locate the jvm library.  Make sure ZRII_JVM_LIBRARY_DIR enviroment variable "
        "is properly defined.");
  get_default_args = reinterpret_cast<GetDefaultArgsFn>(
      LDR_find_symbol_tol(jvm_library, "JNI_GetDefaultJavaVMInitArgs"));
  create_vm = reinterpret_cast<CreateVmFn>(LDR_find_symbol_tol(jvm_library, "JNI_CreateJavaVM"));
  if (get_default_args == nullptr || create_vm == nullptr)
    raise_outcome(LDR_jvm_not_initialized, kInitFailed);

  JavaVMInitArgs args{};
  // JNI wants the requested version filled in before the call. It is compared again afterwards,
  // since the library may answer with another one.
  args.version = kJniVersion;
  if (get_default_args(&args) < 0 || args.version != kJniVersion)
    raise_outcome(LDR_java_version_unsupported, kInitFailed);
  std::vector<std::string> texts{LDR__java_class_path_option()};
  std::string refused;
  const int code =
      LDR__parse_jvm_options(ENV_translate_variable("ZRII_JVM_OPTIONS"), &texts, &refused);
  if (code != 0) {
    LDR_init_error_table();
    ERROR_raise(ERROR_line, code, "Invalid option: %s", refused.c_str());
  }
  // Built only after the last text has been added, because the options point into the strings and
  // a growing list could move them. The texts must also stay alive until the machine has been
  // created.
  std::vector<JavaVMOption> options(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    options[i].optionString = texts[i].data();
    options[i].extraInfo = nullptr;
  }
  args.nOptions = static_cast<jint>(options.size());
  args.options = options.data();
  args.ignoreUnrecognized = JNI_TRUE;
  JavaVM* vm = nullptr;
  void* env = nullptr;
  // Creating the machine also attaches the calling thread to it. The environment returned here
  // isn't kept, since later calls ask for it with GetEnv.
  if (create_vm(&vm, &env, &args) < 0 || vm == nullptr)
    raise_outcome(LDR_jvm_not_initialized, kInitFailed);
  return vm;
}

// The garbage collector, as an unload runs it: the text of an exception it caused, or "".
std::string collect_garbage(JNIEnv* env) {
  env->ExceptionClear();
  jclass system = env->FindClass("java/lang/System");
  jmethodID gc = system != nullptr ? env->GetStaticMethodID(system, "gc", "()V") : nullptr;
  if (gc == nullptr) {
    env->ExceptionClear();
    LDR_init_error_table();
    ERROR_severe(ERROR_line, LDR_ERROR_BASE + LDR_java_gc_failed, "Can't find java.lang.System.gc");
  }
  env->CallStaticVoidMethod(system, gc);
  // Finalization runs only if the collection threw nothing, so at most one exception is left for
  // the return statement to take.
  if (!env->ExceptionCheck()) {
    jmethodID finalization = env->GetStaticMethodID(system, "runFinalization", "()V");
    if (finalization == nullptr) {
      env->ExceptionClear();
      LDR_init_error_table();
      ERROR_severe(ERROR_line, LDR_ERROR_BASE + LDR_java_gc_failed,
                   "Can't find java.lang.System.runFinalization");
    }
    env->CallStaticVoidMethod(system, finalization);
  }
  return exception_text(env);
}

}  // namespace

extern "C" {

void* LDR_start_jvm(void) {
  // Later calls return the running machine at once and don't read the environment variables again.
  if (jvm != nullptr) return jvm;
  LDR_init_error_table();
  try {
    jvm = create_jvm();
    if (MACH__checking_level >= 1 && jvm == nullptr)
      ERROR_assertion_failed(ERROR_line, "jvm != NULL");
    LDR_install_java_signal_handlers();
  } catch (...) {
    // A failed start leaves no virtual-machine library behind. A machine that was created
    // keeps its library, though: its threads run in it, and it cannot be created again.
    if (jvm == nullptr) forget_jvm_library();
    throw;
  }
  return jvm;
}

// Only reports the machine and never starts it, so the result is null until a start has succeeded.
void* LDR_get_jvm(void) { return jvm; }

// Gives back an outcome instead of raising for ordinary failures. On success the handle is set and
// the text is null; on such a failure the handle is null and the text holds the message, followed
// by any Java exception.
LDR_success_t LDR_load_java_class(const char* path, const char*, void** handle, char** error_text) {
  void* local_handle = nullptr;
  char* local_text = nullptr;
  // When the caller passes null, these references fall back to local variables, so the code below
  // can write to them without testing.
  void*& out_handle = handle != nullptr ? *handle : local_handle;
  char*& out_text = error_text != nullptr ? *error_text : local_text;
  out_handle = nullptr;
  out_text = nullptr;
  JNIEnv* env = nullptr;
  try {
    std::string dir;
    std::string class_name;
    int type = 0;
    // Split first, so that a path that can't be split is refused without starting a virtual
    // machine.
    split_program_path(path, &dir, &class_name, &type);
    LDR_start_jvm();
    void* e = nullptr;
    const jint status = jvm->GetEnv(&e, kJniVersion);
    if (status == JNI_EVERSION) raise_outcome(LDR_java_version_unsupported, kInitFailed);
    if (status != JNI_OK || e == nullptr) raise_outcome(LDR_jvm_not_initialized, kInitFailed);
    env = static_cast<JNIEnv*>(e);
    // Popped when the block is left, before the handler runs. A pending Java exception survives
    // the pop, and the handler can still read it.
    LocalFrame frame(env);
    if (!frame.pushed())
      raise_outcome(LDR_java_class_not_found, "Can't find java class named %s", class_name.c_str());
    jclass cls = find_program_class(env, type, path, dir, class_name);
    if (env->ExceptionCheck() || cls == nullptr)
      raise_outcome(LDR_java_class_not_found, "Can't find java class named %s", class_name.c_str());
    // The reference found above ends with the frame; the global one lasts until
    // LDR_unload_java_program deletes it.
    auto global = static_cast<jclass>(env->NewGlobalRef(cls));
    if (global == nullptr)
      raise_outcome(LDR_java_class_not_found, "Can't find java class named %s", class_name.c_str());
    auto* program = static_cast<JavaProgram*>(SM_alloc_persistent(sizeof(JavaProgram)));
    program->env = env;
    program->cls = global;
    // Being on this list is what makes the handle valid for the other calls. The caller's handle
    // is set last, after every step that can raise.
    programs.push_back(program);
    out_handle = program;
  } catch (Kez::Error::Exception& ex) {
    ERROR_CATCH_START(ex, ERROR_recover_default);
    // An escape isn't turned into text and an outcome; it skips this block and travels on to the
    // caller.
    if (ex.askType() != ERROR_exception_escape) {
      const int code = ex.askCode();
      const char* decoded = ERROR_decode(code);
      std::string text = decoded != nullptr ? decoded : ex.askSyslogMessage();
      if (code == LDR_ERROR_BASE + LDR_jvm_library_not_found) {
        const char* value = ENV_translate_variable("ZRII_JVM_LIBRARY_DIR");
        text += "The current value of ZRII_JVM_LIBRARY_DIR is ";
        text += value != nullptr ? value : "(null)";
        text += "\n";
      }
      // The environment is still null when the failure came before the machine was reached.
      // Otherwise this also clears the exception, so it doesn't leak into the next JNI call.
      if (env != nullptr && env->ExceptionCheck()) text += "\n" + exception_text(env);
      out_text = transient_text(text);
      // Holds a text only when the caller gave no place for one; otherwise it is null.
      SM_free(local_text);
      if (dynamic_cast<Kez::Error::Standard*>(&ex) != nullptr) ex.acknowledge();
      ex.doDefaultEndAction(ERROR_recover_default);
      // A code in the loader's range is turned back into its outcome. One from elsewhere, as a
      // refused option may have, has no outcome of its own and is returned as class not found,
      // with its own message in the text.
      const bool ours =
          code >= LDR_ERROR_BASE && code <= LDR_ERROR_BASE + LDR_java_file_unrecognised;
      return ours ? static_cast<LDR_success_t>(code - LDR_ERROR_BASE) : LDR_java_class_not_found;
    }
    ex.doDefaultEndAction(ERROR_recover_default);
    throw;  // not reached: the end action throws an escape on
  }
  return LDR_success;
}

// A null return means that Java threw nothing; otherwise it is the text of the failure. The result
// holds the method's int value, or an error code when the method is missing or the procedure type
// is unknown.
char* LDR_run_java_method(const char* path, void* handle, const char* method, int proctype,
                          const char* text, int* result) {
  int local_result = 0;
  int& out = result != nullptr ? *result : local_result;
  out = 0;
  LDR_init_error_table();
  // Here, and when the thread is the wrong one, the result stays 0, so the failure shows only in
  // the returned text.
  if (!is_program(handle)) return transient_text(ERROR_decode(LDR_ERROR_BASE + LDR_invalid_handle));
  const auto* program = static_cast<const JavaProgram*>(handle);
  JNIEnv* env = env_of(program);
  if (env == nullptr) return transient_text(kInitFailed);
  if (method == nullptr) method = "";
  LocalFrame frame(env);
  if (!frame.pushed()) return pending_exception_text(env);
  // An exception left over from earlier would make the look-ups below illegal and would be blamed
  // on this method.
  env->ExceptionClear();
  const std::string missing = std::string("Class does not have a ") + method + " method";
  // This type passes no arguments: the method must be static, take nothing and return an int.
  if (proctype == LDR_proctype_int) {
    jmethodID id = env->GetStaticMethodID(program->cls, method, kNoArgsInt);
    if (id == nullptr) {
      env->ExceptionClear();
      out = LDR_ERROR_BASE + LDR_java_no_execute_method;
      return transient_text(missing);
    }
    out = env->CallStaticIntMethod(program->cls, id);
  } else if (proctype == LDR_proctype_void || proctype == LDR_proctype_text) {
    std::vector<std::string> args;
    // The text is passed as one argument and isn't split at blanks, so "a b" gives an array with
    // one element. A null or empty text gives an empty array.
    if (text != nullptr && text[0] != '\0') args.emplace_back(text);
    jobjectArray array = string_array(env, args);
    if (array == nullptr) return pending_exception_text(env);
    bool returns_int = false;
    jmethodID id = args_method(env, program->cls, method, &returns_int);
    if (id == nullptr) {
      env->ExceptionClear();
      out = LDR_ERROR_BASE + LDR_java_no_execute_method;
      return transient_text(missing);
    }
    running_path = path;
    // A method that returns 3 sets the result to 3, while the void form leaves it at 0.
    if (returns_int)
      out = env->CallStaticIntMethod(program->cls, id, array);
    else
      env->CallStaticVoidMethod(program->cls, id, array);
    // Reached even when the method throws, because a Java exception stays pending and doesn't
    // unwind these C++ frames.
    running_path = nullptr;
  } else {
    // This failure shows only in the result: the returned text is null, as it is after a good run.
    out = kBadProctype;
    return nullptr;
  }
  return pending_exception_text(env);
}

// Answers 1 when the program has the method in a form that can be called and 0 otherwise. An
// unknown handle or a null name gives 0 without a text.
int LDR_check_java_method(void* handle, const char* method, char** error_text) {
  char* local_text = nullptr;
  char*& out_text = error_text != nullptr ? *error_text : local_text;
  out_text = nullptr;
  if (!is_program(handle) || method == nullptr) return 0;
  const auto* program = static_cast<const JavaProgram*>(handle);
  JNIEnv* env = env_of(program);
  if (env == nullptr) {
    out_text = transient_text(kInitFailed);
    SM_free(local_text);
    return 0;
  }
  LocalFrame frame(env);
  if (!frame.pushed()) {
    out_text = pending_exception_text(env);
    SM_free(local_text);
    return 0;
  }
  env->ExceptionClear();
  jmethodID id = nullptr;
  // This name is looked up only in the form without arguments that returns an int; other names use
  // the same search as LDR_run_java_method.
  if (std::strcmp(method, "getUnloadOption") == 0) {
    id = env->GetStaticMethodID(program->cls, method, kNoArgsInt);
  } else {
    bool returns_int = false;
    id = args_method(env, program->cls, method, &returns_int);
  }
  // A failed look-up has left its exception pending, and that becomes the explanation. After a
  // successful one the text is null.
  out_text = pending_exception_text(env);
  SM_free(local_text);
  return id != nullptr ? 1 : 0;
}

void LDR_unload_java_program(void* handle) {
  // A handle that was already unloaded is no longer on the list, so unloading it again does
  // nothing.
  if (!is_program(handle)) return;
  auto* program = static_cast<JavaProgram*>(handle);
  JNIEnv* env = env_of(program);
  // Raised before anything is released, so the program stays loaded and its own thread can still
  // unload it.
  if (env == nullptr) raise_outcome(LDR_jvm_not_initialized, kInitFailed);
  // Runs once on either way out. The class reference is read and the list entry removed before the
  // record that holds them is freed.
  auto release = [&] {
    env->DeleteGlobalRef(program->cls);
    programs.erase(std::find(programs.begin(), programs.end(), program));
    SM_free(program);
  };
  std::string text;
  try {
    LocalFrame frame(env);
    text = frame.pushed() ? collect_garbage(env) : exception_text(env);
  } catch (...) {
    release();
    throw;
  }
  release();
  // Raised only after the release, so the program is gone even when the collection reported an
  // exception. The text goes in through "%s" because a percent sign in it would otherwise be read
  // as a format.
  if (!text.empty()) ERROR_raise(ERROR_line, kExternalErrorCode, "%s", text.c_str());
}

// Null except while a void or text procedure is running; the int form doesn't set the path.
const char* LDR_ask_path_of_java_program_running(void) { return running_path; }

}  // extern "C"
