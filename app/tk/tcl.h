#pragma once
// A thin layer over the Tcl/Tk C API: reference-counted Tcl objects, one interpreter with Tk
// loaded, and commands called word by word (Tcl_EvalObjv), so no text is ever pasted into a
// script. Every string crosses the boundary through Tcl's "utf-8" encoding, both ways: Tcl 8.6
// keeps characters above U+FFFF (the emoji of the log lines) in a form of its own.
// UI thread only; Tcl objects and interpreters belong to the thread that made them.
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct Tcl_Obj;
struct Tcl_Interp;

namespace velmora::tk {

// A Tcl command that answered TCL_ERROR; carries Tcl's result text.
class TclError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Tk is there but could not open the X display: none was named, or the one named did not
// answer. Nothing is missing from the toolkit.
class NoDisplayError : public TclError {
public:
    using TclError::TclError;
};

// A Tcl_Obj held by one reference.
class Obj {
public:
    Obj();  // the empty string
    Obj(const char* utf8);
    Obj(const std::string& utf8);
    Obj(std::string_view utf8);
    Obj(int value);
    Obj(long long value);
    Obj(double value);
    static Obj adopt(Tcl_Obj* obj);  // takes a new reference to an existing object
    static Obj list(std::initializer_list<Obj> items);
    static Obj list(const std::vector<Obj>& items);

    Obj(const Obj& other);
    Obj& operator=(const Obj& other);
    ~Obj();

    Tcl_Obj* get() const { return _obj; }
    std::string str() const;  // back to UTF-8

private:
    explicit Obj(Tcl_Obj* obj, bool);
    Tcl_Obj* _obj;
};

Tcl_Obj* new_string_obj(std::string_view utf8);
std::string to_utf8(Tcl_Obj* obj);

class Interp {
public:
    // A fresh interpreter with Tcl's and Tk's libraries loaded and Tk's main window made.
    // Throws TclError with Tcl's reason when any of that fails, NoDisplayError when it is the
    // display that failed.
    Interp();
    ~Interp();
    Interp(const Interp&) = delete;
    Interp& operator=(const Interp&) = delete;

    Tcl_Interp* raw() const { return _interp; }

    // Runs one command given word by word; returns its result, throws TclError on failure.
    Obj call(std::initializer_list<Obj> words);
    Obj call(const std::vector<Obj>& words);
    std::string call_text(std::initializer_list<Obj> words) { return call(words).str(); }

    // Defines a command that runs `fn`; an exception becomes TCL_ERROR with its text, which
    // the toolkit hands to its background-error report.
    void create_command(const std::string& name, std::function<void()> fn);
    // The same, with the command's words after its name.
    void create_command(const std::string& name, std::function<void(const std::vector<std::string>&)> fn);
    void delete_command(const std::string& name);

    // Global variables.
    void set_var(const std::string& name, const Obj& value);
    std::string get_var(const std::string& name);
    bool var_exists(const std::string& name);

private:
    Tcl_Interp* _interp = nullptr;
};

// Once per process, before the first interpreter: lets Tcl find its encodings and library.
void find_executable(const char* argv0);

}  // namespace velmora::tk
