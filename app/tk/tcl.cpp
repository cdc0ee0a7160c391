/*
 * Wraps the Tcl C API. Obj holds one reference to a Tcl_Obj and converts text through Tcl's utf-8
 * encoding in both directions. Interp creates an interpreter with Tk, tells a missing display from
 * other start-up failures, runs word lists at global level and registers C++ callables as Tcl
 * commands. Tcl errors surface as TclError or NoDisplayError, and exceptions from a registered
 * callable become Tcl error results.
 */
#include "app/tk/tcl.h"

#include <tcl.h>
#include <tk.h>

#include <climits>
#include <utility>

namespace velmora::tk {

namespace {

// Tcl's built-in "utf-8" encoding; looked up once, kept for the process.
Tcl_Encoding utf8_encoding() {
    static Tcl_Encoding enc = Tcl_GetEncoding(nullptr, "utf-8");
    return enc;
}

int length_of(std::string_view text) {
    // Tcl lengths are int, so a longer text throws here instead of wrapping to a negative length.
    if (text.size() > static_cast<size_t>(INT_MAX)) throw std::length_error("text too long for Tcl");
    return static_cast<int>(text.size());
}

std::string result_text(Tcl_Interp* interp) { return to_utf8(Tcl_GetObjResult(interp)); }

// Tk's error codes "TK NO_DISPLAY" (none named) and "TK DISPLAY CONNECT" (the named one did not
// answer) tell a missing display from a missing library; the texts beside them are Tk's to word.
bool display_failed(Tcl_Interp* interp) {
    Tcl_Obj* options = Tcl_GetReturnOptions(interp, TCL_ERROR);
    Tcl_IncrRefCount(options);
    Tcl_Obj* key = Tcl_NewStringObj("-errorcode", -1);
    Tcl_IncrRefCount(key);
    Tcl_Obj* code = nullptr;
    bool failed = false;
    int n = 0;
    Tcl_Obj** words = nullptr;
    // If either lookup fails, or the code has fewer than two words, failed stays false and the
    // caller throws a plain TclError.
    if (Tcl_DictObjGet(nullptr, options, key, &code) == TCL_OK && code &&
        Tcl_ListObjGetElements(nullptr, code, &n, &words) == TCL_OK && n >= 2) {
        const std::string_view head = Tcl_GetString(words[0]);
        const std::string_view what = Tcl_GetString(words[1]);
        // Only the first two words are compared, so {TK DISPLAY CONNECT} matches whatever follows
        // DISPLAY.
        failed = head == "TK" && (what == "NO_DISPLAY" || what == "DISPLAY");
    }
    Tcl_DecrRefCount(key);
    Tcl_DecrRefCount(options);
    return failed;
}

}  // namespace

Tcl_Obj* new_string_obj(std::string_view utf8) {
    Tcl_DString ds;
    // Decodes the bytes through Tcl's utf-8 encoding into Tcl's internal string form; the DString
    // is freed once Tcl_NewStringObj has copied it.
    Tcl_ExternalToUtfDString(utf8_encoding(), utf8.data(), length_of(utf8), &ds);
    Tcl_Obj* obj = Tcl_NewStringObj(Tcl_DStringValue(&ds), Tcl_DStringLength(&ds));
    Tcl_DStringFree(&ds);
    return obj;
}

std::string to_utf8(Tcl_Obj* obj) {
    int len = 0;
    const char* internal = Tcl_GetStringFromObj(obj, &len);
    Tcl_DString ds;
    // The reverse step: Tcl's internal bytes, with the length given by Tcl_GetStringFromObj, are
    // encoded back into plain utf-8 for C++.
    Tcl_UtfToExternalDString(utf8_encoding(), internal, len, &ds);
    std::string out(Tcl_DStringValue(&ds), static_cast<size_t>(Tcl_DStringLength(&ds)));
    Tcl_DStringFree(&ds);
    return out;
}

// Every constructor ends here and takes one reference; the bool only sets this private overload
// apart from the public ones.
Obj::Obj(Tcl_Obj* obj, bool) : _obj(obj) { Tcl_IncrRefCount(_obj); }
Obj::Obj() : Obj(Tcl_NewObj(), true) {}
Obj::Obj(const char* utf8) : Obj(new_string_obj(utf8), true) {}
Obj::Obj(const std::string& utf8) : Obj(new_string_obj(utf8), true) {}
Obj::Obj(std::string_view utf8) : Obj(new_string_obj(utf8), true) {}
Obj::Obj(int value) : Obj(Tcl_NewIntObj(value), true) {}
Obj::Obj(long long value) : Obj(Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(value)), true) {}
Obj::Obj(double value) : Obj(Tcl_NewDoubleObj(value), true) {}

// adopt also takes its own reference, even on an object Tcl still holds, such as the interpreter
// result in call.
Obj Obj::adopt(Tcl_Obj* obj) { return Obj(obj, true); }

Obj Obj::list(std::initializer_list<Obj> items) {
    Tcl_Obj* lst = Tcl_NewListObj(0, nullptr);
    for (const Obj& item : items) Tcl_ListObjAppendElement(nullptr, lst, item.get());
    return Obj(lst, true);
}

Obj Obj::list(const std::vector<Obj>& items) {
    Tcl_Obj* lst = Tcl_NewListObj(0, nullptr);
    for (const Obj& item : items) Tcl_ListObjAppendElement(nullptr, lst, item.get());
    return Obj(lst, true);
}

Obj::Obj(const Obj& other) : _obj(other._obj) { Tcl_IncrRefCount(_obj); }

// The reference is increased before the old one is dropped, so self-assignment cannot free the
// object in between.
Obj& Obj::operator=(const Obj& other) {
    Tcl_IncrRefCount(other._obj);
    Tcl_DecrRefCount(_obj);
    _obj = other._obj;
    return *this;
}

Obj::~Obj() { Tcl_DecrRefCount(_obj); }

std::string Obj::str() const { return to_utf8(_obj); }

void find_executable(const char* argv0) { Tcl_FindExecutable(argv0); }

Interp::Interp() : _interp(Tcl_CreateInterp()) {
    // Tk_Init fails both when Tk is missing and when no display opens. The result text and error
    // code are read before the interpreter is deleted, because deletion discards them.
    if (Tcl_Init(_interp) != TCL_OK || Tk_Init(_interp) != TCL_OK) {
        std::string why = result_text(_interp);
        const bool no_display = display_failed(_interp);
        Tcl_DeleteInterp(_interp);
        if (no_display) throw NoDisplayError(why);
        throw TclError(why);
    }
}

Interp::~Interp() {
    if (!Tcl_InterpDeleted(_interp)) Tcl_DeleteInterp(_interp);
}

Obj Interp::call(std::initializer_list<Obj> words) { return call(std::vector<Obj>(words)); }

Obj Interp::call(const std::vector<Obj>& words) {
    // Plain pointers for Tcl; the Obj values keep the words alive.
    std::vector<Tcl_Obj*> objv;
    objv.reserve(words.size());
    for (const Obj& w : words) objv.push_back(w.get());
    // Keeps the interpreter's memory valid if a command deletes it during evaluation; Tcl_Release
    // ends the hold.
    Tcl_Preserve(_interp);
    const int rc = Tcl_EvalObjv(_interp, static_cast<int>(objv.size()), objv.data(), TCL_EVAL_GLOBAL);
    // The result takes its own reference before Tcl_ResetResult, so it survives the reset; on
    // failure it carries the error message.
    Obj result = Obj::adopt(Tcl_GetObjResult(_interp));
    Tcl_ResetResult(_interp);
    Tcl_Release(_interp);
    if (rc != TCL_OK) throw TclError(result.str());
    return result;
}

namespace {

struct CommandData {
    std::function<void(const std::vector<std::string>&)> fn;
};

int run_command(ClientData cd, Tcl_Interp* interp, int objc, Tcl_Obj* const* objv) noexcept {
    try {
        std::vector<std::string> args;
        // objv[0] is the command's own name, so only the words from index 1 reach the callable.
        for (int i = 1; i < objc; ++i) args.push_back(to_utf8(objv[i]));
        static_cast<CommandData*>(cd)->fn(args);
        return TCL_OK;
    } catch (const std::exception& e) {
        // The exception text becomes the Tcl result, and the TCL_ERROR return tells Tcl that the
        // command failed.
        Tcl_SetObjResult(interp, new_string_obj(e.what()));
    } catch (...) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("unknown error", -1));
    }
    return TCL_ERROR;
}

// Tcl calls this when the command or its interpreter is deleted, which frees the data created in
// create_command.
void delete_data(ClientData cd) noexcept { delete static_cast<CommandData*>(cd); }

}  // namespace

void Interp::create_command(const std::string& name, std::function<void()> fn) {
    create_command(name, [fn = std::move(fn)](const std::vector<std::string>&) { fn(); });
}

void Interp::create_command(const std::string& name, std::function<void(const std::vector<std::string>&)> fn) {
    auto* data = new CommandData{std::move(fn)};
    // Registering an existing name replaces that command, and Tcl then runs delete_data on the old
    // data.
    Tcl_CreateObjCommand(_interp, name.c_str(), run_command, data, delete_data);
}

void Interp::delete_command(const std::string& name) { Tcl_DeleteCommand(_interp, name.c_str()); }

void Interp::set_var(const std::string& name, const Obj& value) {
    // TCL_LEAVE_ERR_MSG leaves the reason in the interpreter result, which the TclError then
    // carries.
    if (!Tcl_SetVar2Ex(_interp, name.c_str(), nullptr, value.get(), TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG))
        throw TclError(result_text(_interp));
}

std::string Interp::get_var(const std::string& name) {
    Tcl_Obj* v = Tcl_GetVar2Ex(_interp, name.c_str(), nullptr, TCL_GLOBAL_ONLY | TCL_LEAVE_ERR_MSG);
    if (!v) throw TclError(result_text(_interp));
    return to_utf8(v);
}

bool Interp::var_exists(const std::string& name) {
    // There is no TCL_LEAVE_ERR_MSG here because a missing variable is an answer and not an error,
    // so the result stays untouched.
    return Tcl_GetVar2Ex(_interp, name.c_str(), nullptr, TCL_GLOBAL_ONLY) != nullptr;
}

}  // namespace velmora::tk
