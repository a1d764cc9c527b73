// The internal debug commands: named diagnostic commands that a VI runs
// through the VI Server (clearing and reading the memory-allocation
// counters, heap checks, the debug-message mirror, a help listing, and
// commands that stand for debug keys of a development environment).
//
// Each command is an object registered under its name in one map, built when
// the VI Server starts and freed when it stops. A run looks the name up
// (without regard to case), clones the registered object, runs the clone
// with a parameter variant and an output variant slot, and disposes of the
// clone:
//
//     BuildInternalCommands();                       // VI Server start-up
//     QxVariant* out = nullptr;
//     MgErr err = RunInternalCommand("Help", nullptr, &out);   // the listing, as a string
//     QxVariantDestroy(out);
//     DisposeInternalCommands();                     // VI Server shutdown
//
// A command reads its parameters and never writes them: Execute takes them
// as a constant variant, and a command that writes an output refuses an
// output slot that holds the parameter variant itself.
#pragma once

#include "mgsource/text/StringClasses.h"
#include "qxapi/lists.h"
#include "qxsource/typeddata/qxvariant.h"
#include "qxtypes.h"

// The base of every command. Virtual operations in this order: destructor,
// Execute, Clone, GetHelp.
class InternalAction {
public:
    virtual ~InternalAction() = default;
    // Runs the command. params may be null. A command that writes an output:
    // 1 for a null out (or one that holds params), a new variant in *out when
    // it holds none (2 when that fails), the result stored by copy.
    virtual MgErr Execute(const QxVariant* params, QxVariant** out) = 0;
    // A new heap copy of the command, or null when memory runs out.
    virtual InternalAction* Clone() const = 0;
    virtual const char* GetHelp() const;

protected:
    InternalAction() = default;
    InternalAction(const InternalAction&) = default;
    InternalAction& operator=(const InternalAction&) = default;
};

// The command of a name that is not registered: answers 53, writes nothing.
class NullAction final : public InternalAction {
public:
    MgErr Execute(const QxVariant* params, QxVariant** out) override;
    InternalAction* Clone() const override;
    const char* GetHelp() const override;
};

class ActionsMap;

// The help command ("Help" and "?"): the list of commands, or the help text
// of the command named by a string parameter.
class HelpAction final : public InternalAction {
public:
    // Throws QXExcept (error 2) when its text sink cannot be made.
    explicit HelpAction(ActionsMap* map);
    MgErr Execute(const QxVariant* params, QxVariant** out) override;
    // The copy gets its own duplicate of the sink's text; null when memory
    // runs out.
    InternalAction* Clone() const override;
    const char* GetHelp() const override;

private:
    void WriteListing();
    LStrOutput mSink;
    ActionsMap* mMap;
};

// One entry of the map: a static name and the action the map owns.
struct ActionsMapEntry {
    const char* name;
    InternalAction* action;
};

// The registered commands: a growable element list of entries. A new name
// is inserted at index 0, so the list holds the names in the reverse of
// their registration order; lookups scan from the last entry down.
class ActionsMap {
public:
    // Throws QXExcept (error 2, "Could not allocate ActionsMap list") when
    // the list cannot be made.
    ActionsMap();
    // Destroys every action, then the list.
    ~ActionsMap();
    ActionsMap(const ActionsMap&) = delete;
    ActionsMap& operator=(const ActionsMap&) = delete;

    // Registers a clone of the prototype under the name (replacing and
    // destroying a different action held under it). A null name is reported
    // and ignored. Throws QXExcept when the clone or the insertion fails.
    void AddAction(const char* name, const InternalAction& prototype);
    // The action slot of the name's entry, inserted as {name, null} at index
    // 0 when missing. Throws QXExcept (the list's error, "could not insert
    // into list") when the insertion fails.
    InternalAction** FindOrInsert(const char* name);
    // The entry of the name (compared without regard to case), or end().
    ActionsMapEntry* Find(const char* name);
    // The first entry and the one just past the last; null for an empty map.
    // Valid until the map changes.
    ActionsMapEntry* begin();
    ActionsMapEntry* end();
    int32 Count() const;

private:
    GnrcListHandle mList = nullptr;
};

// The map (null while the VI Server is not running).
ActionsMap* InternalCommandsMap();

// VI Server start-up, last step: makes the map and registers every command;
// any exception on the way becomes its error code (2 when memory runs out).
// Idempotent.
MgErr BuildInternalCommands();
// VI Server shutdown, last step: destroys the map. Answers 0.
MgErr DisposeInternalCommands();

// Puts a clone of the named command into *holder, or a new NullAction when
// the name is not registered (or no map exists); an action the holder held
// before that differs from the new one is destroyed. A null name or holder is
// reported and does nothing. *holder is null when memory ran out.
void GetNamedAction(const char* name, InternalAction** holder);

// Runs the named command on its own clone: 1 for a null name, 53 for a name
// that is not registered, 2 when no clone could be made, else the command's
// answer.
MgErr RunInternalCommand(const char* name, const QxVariant* params, QxVariant** out);

// The hook through which a command presses the debug key with that
// character code; nothing on this target, answers 0.
MgErr SimulateDebugKey(int32 key);
// The save-all hook; nothing on this target.
void SaveAllVIsHook();

// The default target execution behaviour, as far as the internal commands
// use it: its recompile-all operation does nothing on this target and
// answers 0.
class TargetExecBehavior {
public:
    virtual ~TargetExecBehavior() = default;
    virtual MgErr RecompileAll(int32 a, int32 b);
};
