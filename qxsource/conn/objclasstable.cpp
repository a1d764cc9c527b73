// The built-in object-class table: 157 classes in their fixed order, their
// parent links, the member records of the application and VI classes (the
// classes that ThisApp serves, with their flags and help topics), the member
// ranges of the other classes whose members the object manager serves, and
// the object-reference class table.
//
// Everything is built at compile time (constexpr); nothing here runs at
// start-up, so the tables need no lock and no initialisation.
#include <array>
#include <string_view>

#include "qxsource/conn/objclass.h"

namespace {

// Builds the class and member tables as compile-time constants, working from names and ids up to
// linked records. Two parallel name arrays give each class its index and parent. Small predicates
// over member ids supply the flags, access and visibility that the Make functions write into dense
// record arrays. MakeClasses then points four class entries at those arrays, and the
// object-reference table is derived from the finished class entries. The position of a record is
// its meaning: lookups take recs[id - first], so a record must sit at exactly its id minus the
// first id of its range.
constexpr int32 N = kQXObjClassCount;

// Class names in table order; an entry's index is its class index.
constexpr std::array<const char*, N> kNames = {"Generic",
                                               "Application",
                                               "VI",
                                               "GObject",
                                               "Plot",
                                               "Cursor",
                                               "Decoration",
                                               "Text",
                                               "NumericText",
                                               "Scale",
                                               "ColorScale",
                                               "GraphScale",
                                               "ColorGraphScale",
                                               "Control",
                                               "ColorBox",
                                               "Boolean",
                                               "RefNum",
                                               "TypedRefNum",
                                               "QXVariant",
                                               "Path",
                                               "ListBox",
                                               "Table",
                                               "Array",
                                               "Picture",
                                               "ActiveXContainer",
                                               "Numeric",
                                               "Digital",
                                               "NamedNumeric",
                                               "Enum",
                                               "Ring",
                                               "ColorRamp",
                                               "NumericWithScale",
                                               "Slide",
                                               "Knob",
                                               "GraphChart",
                                               "WaveformChart",
                                               "WaveformGraph",
                                               "IntensityChart",
                                               "IntensityGraph",
                                               "String",
                                               "IOName",
                                               "ComboBox",
                                               "Cluster",
                                               "Panel",
                                               "MulticolumnListbox",
                                               "WaveformData",
                                               "VantryTag",
                                               "DAQChannelName",
                                               "VISAResourceName",
                                               "IVILogicalName",
                                               "SlideScale",
                                               "PageSelector",
                                               "Page",
                                               "TabControl",
                                               "ConnectorPane",
                                               "SamplixName",
                                               "QXObjectRefNum",
                                               "VIRefNum",
                                               "AbsTime",
                                               "DigitalTable",
                                               "TableControl",
                                               "MulticolumnListboxControl",
                                               "SingleColumnListbox",
                                               "TreeControl",
                                               "GenClassTagRef",
                                               "GenClassRef",
                                               "SubPanel",
                                               "RotaryColorScale",
                                               "PlugInControl",
                                               "PlugInDDODummyContainer",
                                               "GenClassDeepCopyRef",
                                               "GenClassFlatRef",
                                               "GenClassTagFlatRef",
                                               "Diagram",
                                               "BlockDiagram",
                                               "Terminal",
                                               "Constant",
                                               "PathConstant",
                                               "ArrayConstant",
                                               "NumericConstant",
                                               "DigitalNumericConstant",
                                               "NamedNumericConstant",
                                               "RingConstant",
                                               "EnumConstant",
                                               "StringConstant",
                                               "ClusterConstant",
                                               "FixedConstant",
                                               "BooleanConstant",
                                               "ControlTerminal",
                                               "FormulaParameter",
                                               "Tunnel",
                                               "LoopTunnel",
                                               "RightShiftRegister",
                                               "SequenceLocal",
                                               "Node",
                                               "Global",
                                               "Local",
                                               "Function",
                                               "Comparison",
                                               "ReadWriteFile",
                                               "TypeCast",
                                               "FlattenUnflattenString",
                                               "GPIBReadWrite",
                                               "SubVI",
                                               "CallByRef",
                                               "UnitCast",
                                               "Structure",
                                               "Loop",
                                               "ForLoop",
                                               "WhileLoop",
                                               "MultiFrameStructure",
                                               "Sequence",
                                               "CaseSelector",
                                               "Formula",
                                               "ScriptNode",
                                               "ArrayToCluster",
                                               "GrowableFunction",
                                               "BuildClusterArray",
                                               "CompoundArithmetic",
                                               "IndexArray",
                                               "BuildArray",
                                               "NamedBundler",
                                               "CIN",
                                               "CallLibrary",
                                               "FormatScanString",
                                               "ObjectFunction",
                                               "Property",
                                               "Invoke",
                                               "Wire",
                                               "Probe",
                                               "InnerTerminal",
                                               "LeftShiftRegister",
                                               "PolymorphicSubVI",
                                               "PropertyItem",
                                               "IONameConstant",
                                               "VantryTagConstant",
                                               "DAQChannelNameConstant",
                                               "VISAResourceNameConstant",
                                               "IVILogicalNameConstant",
                                               "ColorBoxConstant",
                                               "ControlReferenceConstant",
                                               "ClassSpecifierConstant",
                                               "ConfNode",
                                               "OuterTerminal",
                                               "SamplixNameConstant",
                                               "EventStructure",
                                               "FlatSequence",
                                               "GenClassTagRefConstant",
                                               "AbsTimeConstant",
                                               "ExternalNode",
                                               "ComboBoxConstant",
                                               "SubWizard",
                                               "StateDiagramWizard",
                                               "ScriptNodeParameter",
                                               "StaticVIReference",
                                               "TimedLoop",
                                               "GenClassTagFlatRefConstant"};

// Parent of each class by name (nullptr: none). Parents precede children.
constexpr std::array<const char*, N> kParentNames = {nullptr,
                                                     "Generic",
                                                     "Generic",
                                                     "Generic",
                                                     "GObject",
                                                     "GObject",
                                                     "GObject",
                                                     "GObject",
                                                     "Text",
                                                     "GObject",
                                                     "Scale",
                                                     "Scale",
                                                     "GraphScale",
                                                     "GObject",
                                                     "Control",
                                                     "Control",
                                                     "Control",
                                                     "RefNum",
                                                     "Control",
                                                     "Control",
                                                     "Control",
                                                     "Control",
                                                     "Control",
                                                     "Control",
                                                     "Control",
                                                     "Control",
                                                     "Numeric",
                                                     "Numeric",
                                                     "NamedNumeric",
                                                     "NamedNumeric",
                                                     "Numeric",
                                                     "Numeric",
                                                     "NumericWithScale",
                                                     "NumericWithScale",
                                                     "Control",
                                                     "GraphChart",
                                                     "GraphChart",
                                                     "GraphChart",
                                                     "GraphChart",
                                                     "Control",
                                                     "Control",
                                                     "String",
                                                     "Control",
                                                     "GObject",
                                                     "ListBox",
                                                     "Cluster",
                                                     "IOName",
                                                     "IOName",
                                                     "IOName",
                                                     "IOName",
                                                     "Scale",
                                                     "GObject",
                                                     "GObject",
                                                     "Control",
                                                     "GObject",
                                                     "IOName",
                                                     "RefNum",
                                                     "RefNum",
                                                     "Control",
                                                     "Table",
                                                     "Table",
                                                     "MulticolumnListbox",
                                                     "ListBox",
                                                     "MulticolumnListbox",
                                                     "RefNum",
                                                     "RefNum",
                                                     "Control",
                                                     "ColorScale",
                                                     "Control",
                                                     "Control",
                                                     "RefNum",
                                                     "RefNum",
                                                     "RefNum",
                                                     "GObject",
                                                     "Diagram",
                                                     "GObject",
                                                     "GObject",
                                                     "Constant",
                                                     "Constant",
                                                     "Constant",
                                                     "NumericConstant",
                                                     "NumericConstant",
                                                     "NamedNumericConstant",
                                                     "NamedNumericConstant",
                                                     "Constant",
                                                     "Constant",
                                                     "Constant",
                                                     "Constant",
                                                     "Terminal",
                                                     "Terminal",
                                                     "Terminal",
                                                     "Tunnel",
                                                     "Tunnel",
                                                     "Tunnel",
                                                     "GObject",
                                                     "Node",
                                                     "Node",
                                                     "Node",
                                                     "Function",
                                                     "Function",
                                                     "Function",
                                                     "Function",
                                                     "Function",
                                                     "Node",
                                                     "Node",
                                                     "Function",
                                                     "Node",
                                                     "Structure",
                                                     "Loop",
                                                     "Loop",
                                                     "Structure",
                                                     "MultiFrameStructure",
                                                     "MultiFrameStructure",
                                                     "Structure",
                                                     "Structure",
                                                     "Function",
                                                     "Function",
                                                     "GrowableFunction",
                                                     "GrowableFunction",
                                                     "GrowableFunction",
                                                     "GrowableFunction",
                                                     "GrowableFunction",
                                                     "Node",
                                                     "Node",
                                                     "GrowableFunction",
                                                     "GrowableFunction",
                                                     "ObjectFunction",
                                                     "ObjectFunction",
                                                     "GObject",
                                                     "GObject",
                                                     "Terminal",
                                                     "InnerTerminal",
                                                     "SubVI",
                                                     "GObject",
                                                     "Constant",
                                                     "IONameConstant",
                                                     "IONameConstant",
                                                     "IONameConstant",
                                                     "IONameConstant",
                                                     "Constant",
                                                     "Constant",
                                                     "Constant",
                                                     "Node",
                                                     "Terminal",
                                                     "IONameConstant",
                                                     "MultiFrameStructure",
                                                     "Structure",
                                                     "Constant",
                                                     "Constant",
                                                     "Node",
                                                     "Constant",
                                                     "Node",
                                                     "SubWizard",
                                                     "Terminal",
                                                     "Node",
                                                     "Loop",
                                                     "Constant"};

// Turns a class name into its position in kNames by a linear scan. The two negative results mean
// different things: -1 is a class that has no parent, -2 a name that matches nothing. "GObject"
// gives 3, a null pointer gives -1.
constexpr int32 IndexOfName(const char* name) {
    if (!name) return -1;
    // string_view compares the characters. Comparing the pointers would not do, as equal literals
    // in the two arrays need not share an address.
    for (int32 i = 0; i < N; ++i)
        if (std::string_view(kNames[size_t(i)]) == std::string_view(name)) return i;
    // Kept apart from -1 so that a misspelt parent is not taken for a root class.
    return -2; // not a class: fails the checks below
}

// Checks the parent links before any table is built from them. Because each parent index is
// smaller than its child's, a walk towards the root strictly decreases, cannot loop and ends at
// entry 0, whose parent is -1. HasTypePart relies on this, as its walk has no depth limit.
constexpr bool ParentsSound() {
    for (int32 i = 0; i < N; ++i) {
        const int32 p = IndexOfName(kParentNames[size_t(i)]);
        // Entry 0 must have no parent: any p from 0 up fails p >= i there. Every later entry must
        // have one. ColorGraphScale at 12 names GraphScale at 11 and passes. A parent list that is
        // one name short also fails, because the missing last element is a null pointer and gives
        // p = -1 with i above 0.
        if (p == -2 || p >= i || (i > 0 && p < 0)) return false;
    }
    return true;
}
static_assert(ParentsSound(), "every parent is a class listed before its child");

// Membership test for ids that form no run. The order of the listed ids does not matter and a
// repeated id is harmless, so lists can be grouped to suit the reader.
constexpr bool In(int32 id, std::initializer_list<int32> ids) {
    for (int32 v : ids)
        if (v == id) return true;
    return false;
}
// Both ends belong to the range: InRange(id, 9, 24) covers 9 and 24 themselves.
constexpr bool InRange(int32 id, int32 lo, int32 hi) {
    return id >= lo && id <= hi;
}

// Pairs a member id with its help page. The topic arrays have a fixed length, and their spare rows
// carry id -1, which matches no lookup because the Make functions ask only for ids from 0 up.
struct Topic {
    int32 id;
    const char* name;
};

// Linear search, so the rows may stand in any order, as 28 and 30 ahead of 25 do. With two rows of
// the same id the first would win.
template <size_t K> constexpr const char* TopicOf(const std::array<Topic, K>& topics, int32 id) {
    for (const Topic& t : topics)
        if (t.id == id) return t.name;
    // An id without a row and a hidden id listed with an empty name give the same answer. The
    // result is never null, so callers may read its first character, but it cannot tell whether a
    // member exists; AppPropExists does that.
    return "";
}

// ---- Application class: properties 0-99, methods 2000-2059, 3 events ----

constexpr std::array<Topic, 56> kAppPropTopics = {{
    {0, "App_AppName.html"},
    {1, "App_AppUser_Name.html"},
    {2, "App_AppVersion_Number.html"},
    {3, "App_AppKind.html"},
    {4, "App_AppTarget_Oper_Sys.html"},
    {5, "App_AppTarget_CPU.html"},
    {6, "App_Oper_SysName.html"},
    {7, "App_Oper_SysVer_Num.html"},
    {8, "App_AppExport_VIs_In_Mem.html"},
    {28, "App_AppAll_VIs_In_Mem.html"},
    {30, "App_AppAll_Sys_VIs_in_Mem.html"},
    {25, "App_AppDir_Path.html"},
    {26, "App_SrvrVI_Acces_List.html"},
    {27, "App_SrvrTCPIP_Acces_List.html"},
    {32, "App_SrvTCP_Listener_Active.html"},
    {33, "App_DsplyPrim_Wrkspc.html"},
    {34, "App_DisplayAll_Mntrs.html"},
    {39, "App_SrvLog_Enbld.html"},
    {40, "App_SrvLog_File_Path.html"},
    {46, "App_Web_SrvSrv_Active.html"},
    {47, "App_Web_SrvRoot_Dir_Path.html"},
    {48, "App_Web_SrvHTTP_Port.html"},
    {49, "App_Web_SrvRead_Timeout.html"},
    {50, "App_Web_SrvLog_Enbld.html"},
    {51, "App_Web_SrvLog_File_Path.html"},
    {52, "App_WebSrvrTCPIP_Acces_Lst.html"},
    {53, "App_Web_SrvrVI_Acces_Lst.html"},
    {55, "App_AppVrsn_As_Intgr.html"},
    {56, "App_AppEmbedded_Root_Path.html"},
    {57, "App_AppPref_File_Path.html"},
    {58, "App_AppHost_Pref_Section.html"},
    {62, "App_AppDownloaded_VIs.html"},
    {63, "App_AppShw_FP_Tip_Strips.html"},
    {65, "App_RmtPnCnctns_To_Clients.html"},
    {66, "App_RmtPnCnctnsToSrvr.html"},
    {67, "App_RmtPnlNetLoadMntrEnbld.html"},
    {69, "App_AppRmt_Web_Srvr_Actve.html"},
    {79, "App_Command_Line_Args.html"},
    {80, "Application_Process_ID.html"},
    {87, "App_AppDflt_Data_Dir.html"},
    {90, "App_AppRT_Host_Connected.html"},
    {93, "App_SrvrPort.html"},
    {94, "Application_Remote_Panel058Is_Supported.html"},
    {99, "Application_Application058Language.html"},
    // Hidden properties of the table (no help topic).
    {77, ""},
    {78, ""},
    {82, ""},
    {83, ""},
    {88, ""},
    {89, ""},
    {95, ""},
    {96, ""},
    {98, ""},
    {-1, ""},
    {-1, ""},
    {-1, ""},
}};

// Application properties whose set answers "not a property to set".
constexpr bool AppPropReadOnly(int32 id) {
    // Ids listed here get access 0 in their record, all others 1. The list is consulted without
    // regard to existence, so the access value of a record means something only when its
    // visibility is not -1.
    return In(id, {0,  2,  3,  4,  5,  6,  7,  8,  25, 28, 30, 33, 34, 55, 56,
                   57, 58, 62, 65, 66, 69, 79, 80, 87, 89, 90, 94, 95, 99});
}
// Application properties that exist but that this target does not support.
constexpr bool AppPropUnsupported(int32 id) {
    // These ids still count as existing, so their records stay findable instead of being reported
    // as unknown. Most have no topic row and therefore become visibility 2; id 1 has a topic and
    // stays 0.
    return InRange(id, 9, 24) || In(id, {1, 29, 31, 36, 37, 38, 54, 68, 84, 85, 91, 97}) || InRange(id, 41, 45) ||
           InRange(id, 70, 75);
}
// Decides between a real record and a gap in the id range 0 to 99. An id exists when it has a
// topic row, even an empty one, or when it is in the unsupported list. Id 77 exists through its
// empty row, id 9 through the list, and id 35 is in neither, so it is a gap.
constexpr bool AppPropExists(int32 id) {
    for (const Topic& t : kAppPropTopics)
        if (t.id == id) return true;
    return AppPropUnsupported(id);
}

// Computes the flag word of an application property; remote refusal is the only flag this class's
// properties use. Ids outside the conditions get 0, which makes PropertyHasFlag false for any
// mask.
constexpr uInt32 AppPropFlags(int32 id) {
    uInt32 f = 0;
    // The ranges leave holes on purpose that must survive an edit: 29 and 41 lie between covered
    // ids and do not get the flag.
    if (InRange(id, 26, 28) || InRange(id, 30, 32) || InRange(id, 36, 40) || InRange(id, 42, 53) ||
        In(id, {65, 66, 89, 93, 96}))
        f |= kQXMemberRemoteForbidden;
    return f;
}

// Lays out one record per id from 0 to 99, gaps included, so that the id is the array index.
// Leaving a missing id out would shift every later property onto the wrong record.
constexpr std::array<QXPropRecord, 100> MakeAppProps() {
    std::array<QXPropRecord, 100> r{};
    for (int32 i = 0; i < 100; ++i) {
        // Existence is worked out separately from the topic, since an empty topic is also what a
        // hidden property has.
        const bool exists = AppPropExists(i);
        const char* topic = TopicOf(kAppPropTopics, i);
        // Visibility comes from two facts: a gap is -1, an existing id with a topic is 0, one
        // without is 2. So id 3 gives visibility 0 and access 0, id 77 gives 2 and 1, and id 35
        // gives -1, which ends a lookup with null without trying the parent class. The type index
        // is 0 throughout, so none of these properties can be an intermediate step of a property
        // path.
        r[size_t(i)] = {exists ? (topic[0] ? 0 : 2) : -1, 0, AppPropFlags(i), AppPropReadOnly(i) ? 0 : 1, topic, i, -1};
    }
    return r;
}
// Must live at namespace scope: the class entry keeps a pointer to this array, and a constant
// expression may only hold addresses of objects with static storage.
constexpr auto kAppProps = MakeAppProps();

constexpr std::array<Topic, 22> kAppMethodTopics = {{
    {2014, "App_Bring_To_Front.html"},
    {2039, "App_Check_Connection.html"},
    {2018, "App_Convert_Typ_and_Dat.html"},
    {2022, "App_Call_Internal_Command.html"},
    {2024, "App_Get_Class_Operator.html"},
    {2025, "App_Set_Class_Operator.html"},
    {2026, "App_Remove_Class_Operator.html"},
    {2027, "App_Remove_All_Operator.html"},
    {2028, "App_Compare_Types.html"},
    {2030, "App_RmtPnl_Srv_Ntwrk_Load.html"},
    {2034, "App_RmtPnl_Clnt_Ntwrk_Load.html"},
    {2040, "App_Connection_Info.html"},
    {2041, "App_Get_VI_Version.html"},
    {2044, "App_Resolve_Sym_Path.html"},
    {2050, "App_RmtPn_CloseCnctnToSrvr.html"},
    // Hidden methods.
    {2038, ""},
    {2046, ""},
    {2053, ""},
    {2054, ""},
    {2056, ""},
    {-1, ""},
    {-1, ""},
}};

// Builds the flag word by OR-ing independent conditions, so one id may match several. 2018 and
// 2050 match the first two and get 0x8 | 0x20 = 0x28, 2038 matches only the last and gets 0x400,
// and an id in no list gets 0.
constexpr uInt32 AppMethodFlags(int32 id) {
    uInt32 f = 0;
    // The range 2048 to 2052 also takes in 2050, which the next condition names again for its own
    // flag.
    if (In(id, {2012, 2013, 2018, 2033, 2043}) || InRange(id, 2048, 2052)) f |= kQXMemberRemoteForbidden;
    if (InRange(id, 2000, 2018) || InRange(id, 2024, 2027) || In(id, {2029, 2033, 2035, 2042, 2045, 2050}))
        f |= kQXMemberRootLevel;
    if (id == 2038) f |= kQXMemberRetainsRefs;
    return f;
}

// Method visibility is listed by hand, not derived from the help topics as it is for application
// properties. A new hidden method therefore needs both its row in the topic list and its id in the
// second list here.
constexpr int32 AppMethodVisibility(int32 id) {
    // 2014 is left out between the two ranges and falls through to 0.
    if (InRange(id, 2000, 2013) || InRange(id, 2015, 2017) || In(id, {2023, 2032, 2055})) return 1;
    if (In(id, {2038, 2046, 2053, 2054, 2056})) return 2;
    // The default also covers ids that have neither a topic nor parameters, such as 2019. No
    // method id gets -1, so a lookup of any id from 2000 to 2059 finds a record.
    return 0;
}

// Parameter lists of the methods that take or give parameters, in the
// positions their handlers read and write (parameter 0 first: the return
// value or error out). The value types are objclasstypes.cpp's; every
// parameter may be left off (second count 0).
constexpr int32 kMaxMethodParams = 6;
// One row of a parameter table. The parameters are stored inside the row, and method records point
// straight at them, so the rows must outlive the records; the tables are namespace-scope constants
// for that reason.
struct MethodParams {
    int32 id;
    // Written by hand and must equal the number of parameters listed in the row. A smaller count
    // would hide the last ones, a larger one would expose zero-filled entries whose direction is
    // 0, which is none of the three directions.
    int32 count;
    // Unused places at the end are zero-filled. A method with more parameters than this needs a
    // larger kMaxMethodParams; 2018 already uses all six.
    QXMethodParam params[kMaxMethodParams];
};
// Shorthands that keep the parameter tables readable. They differ only in direction; the type
// index is 0 in all of them.
constexpr QXMethodParam kO = {0, kQXParamOut};
constexpr QXMethodParam kI = {0, kQXParamIn};
// Used for a parameter that the caller supplies and the method overwrites, as parameter 1 of
// method 1050.
constexpr QXMethodParam kB = {0, kQXParamInOut};

// Only methods with parameters have a row. Any other id gets a count of 0 and a null parameter
// pointer, so readers must go by the count before using the pointer. The row order is free, but
// the order within a row is the parameter numbering.
constexpr MethodParams kAppMethodParams[] = {
    {2018, 6, {kO, kI, kI, kI, kO, kO}}, // data, its type, target type; converted data, target type
    {2022, 3, {kO, kI, kI}},             // command name, argument
    {2024, 4, {kO, kI, kI, kO}},         // found; class, operator; VI reference
    {2025, 5, {kO, kI, kI, kI, kO}},     // set; class, operator, VI path; earlier reference
    {2026, 3, {kO, kI, kI}},             // removed; class, operator
    {2027, 3, {kO, kI, kI}},             // count; class, operator
    {2028, 4, {kO, kI, kI, kI}},         // result; two types, options
    {2030, 4, {kO, kI, kO, kO}},         // since; load, now
    {2034, 4, {kO, kI, kO, kO}},
    {2038, 4, {kO, kO, kI, kI}},     // VI reference; image, folder
    {2040, 5, {kO, kI, kO, kI, kO}}, // idle period in/out, check time-out in/out
    {2041, 3, {kO, kI, kO}},         // version text; path; version
    {2044, 3, {kO, kI, kO}},         // path; resolved path
    {2046, 4, {kO, kI, kI, kO}},     // two object references; same object
    {2050, 4, {kO, kI, kI, kI}},     // two strings, port
    {2053, 3, {kO, kI, kO}},         // path; title
    {2054, 3, {kO, kI, kO}},         // path; description
    {2056, 3, {kO, kI, kO}},         // path; is a VI file
};

// The template's N is the number of rows, deduced from the array, and hides the class count of the
// same name. The table is taken by reference, so the pointer returned leads into the constant
// itself and may be stored in a record.
template <size_t N> constexpr const MethodParams* ParamsOf(const MethodParams (&table)[N], int32 id) {
    for (const MethodParams& m : table)
        if (m.id == id) return &m;
    // No row means no parameters, which is a normal case and not an error.
    return nullptr;
}

// Produces the 60 records for ids 2000 to 2059 in id order, joining the flag, visibility,
// parameter and topic sources. An id missing from one source still gets its record with that
// source's default.
constexpr std::array<QXMethodRecord, 60> MakeAppMethods() {
    std::array<QXMethodRecord, 60> r{};
    for (int32 i = 0; i < 60; ++i) {
        // Index 0 stands for id 2000. This base must equal the first id given to SetMethods for
        // the application class, or every lookup lands on a neighbour's record.
        const int32 id = 2000 + i;
        const MethodParams* p = ParamsOf(kAppMethodParams, id);
        // For 2018 this gives visibility 0, flags 0x28, six parameters and its help page. For 2000
        // it gives visibility 1, flags 0x20, no parameters and an empty topic.
        r[size_t(i)] = {AppMethodVisibility(id), AppMethodFlags(id),           p ? p->count : 0, 0,
                        p ? p->params : nullptr, TopicOf(kAppMethodTopics, id)};
    }
    return r;
}
constexpr auto kAppMethods = MakeAppMethods();

// ---- VI class: properties 500-614, methods 1000-1076, 18 events ----

constexpr bool VIPropReadOnly(int32 id) {
    // Runs and single ids are mixed, and some runs continue in the lists: 537 to 546 plus 547 and
    // 548 make one read-only stretch, while 549 after it is writable.
    return In(id, {501, 557, 560, 562, 565, 569, 576, 614}) || InRange(id, 537, 546) ||
           In(id, {519, 547, 548, 559, 566, 591, 599}) || InRange(id, 571, 574) || InRange(id, 602, 607);
}

// Each condition adds its own bit, so overlapping lists combine. 572 is in the last three and gets
// 0x8 | 0x20 | 0x400 = 0x428, 573 gets 0x420, 574 only 0x400, and 504 gets 0x1 | 0x20 = 0x21.
constexpr uInt32 VIPropFlags(int32 id) {
    uInt32 f = 0;
    if (In(id, {504, 534, 535, 549, 553, 561, 580, 597, 609, 613})) f |= kQXMemberNoReservation;
    if (In(id, {563, 567, 568, 572, 579})) f |= kQXMemberRemoteForbidden;
    if (In(id, {504, 535, 554, 565, 567, 568, 572, 573, 579})) f |= kQXMemberRootLevel;
    if (InRange(id, 572, 574)) f |= kQXMemberRetainsRefs;
    return f;
}

// Creates 115 records for ids 500 to 614. There are no gaps here: each has visibility 0 and an
// empty topic, so for this class an empty topic does not mark a property as hidden.
constexpr std::array<QXPropRecord, 115> MakeVIProps() {
    std::array<QXPropRecord, 115> r{};
    for (int32 i = 0; i < 115; ++i) {
        const int32 id = 500 + i;
        // The ordinal counts within the class and is not the id: property 614 has ordinal 114. The
        // predicates take the full id, the array takes the index.
        r[size_t(i)] = {0, 0, VIPropFlags(id), VIPropReadOnly(id) ? 0 : 1, "", i, -1};
    }
    return r;
}
constexpr auto kVIProps = MakeVIProps();

constexpr std::array<Topic, 38> kVIMethodTopics = {{
    {1003, "VI_Run_VI.html"},
    {1004, "VI_Abort_VI.html"},
    {1005, "VI_Prnt_VI_To_Prnter.html"},
    {1019, "VI_Prnt_Pnl_To_Prnter.html"},
    {1045, "VI_Prnt_Pnl_to_PostScript.html"},
    {1009, "VI_Set_Ctrl_Value.html"},
    {1010, "VI_Get_Ctrl_Value.html"},
    {1012, "VI_Reinit_All_To_Dflt.html"},
    {1016, "VI_Get_Pnl_Image.html"},
    {1020, "VI_Get_All_Ctrl_Values.html"},
    {1021, "VI_Get_Lock_State.html"},
    {1032, "VI_Open_In_Win.html"},
    {1033, "VI_Remove_Tags.html"},
    {1034, "VI_Set_Tags.html"},
    {1035, "VI_Set_Tags_Persistance.html"},
    {1036, "VI_Remove_All_Tags.html"},
    {1037, "VI_Set_Tag.html"},
    {1038, "VI_Get_Tag.html"},
    {1039, "VI_Remove_Tag.html"},
    {1041, "VI_Fake_Exec_State.html"},
    {1042, "VI_Compile_For_Target.html"},
    {1051, "VI_Set_Cont_ValueVrnt.html"},
    {1052, "VI_Get_Cont_ValueVrnt.html"},
    {1053, "VI_Get_All_Cont_ValuVrnt.html"},
    {1057, "VI_GetVIIconImage.html"},
    {1072, "VI_RmtPnlClntCnctns.html"},
    {1073, "VI_RmtPnlCloseCnctnToClnt.html"},
    // Hidden methods.
    {1050, ""},
    {1059, ""},
    {1062, ""},
    {1063, ""},
    {1076, ""},
    {-1, ""},
    {-1, ""},
    {-1, ""},
    {-1, ""},
    {-1, ""},
    {-1, ""},
}};

// Works like AppMethodFlags, with one condition per flag and the results combined. 1003 gets 0x1 |
// 0x20 = 0x21, 1076 gets 0x1 | 0x8 = 0x9, and 1028 gets 0x400 alone.
constexpr uInt32 VIMethodFlags(int32 id) {
    uInt32 f = 0;
    // An id absent from this list and from the range below it does not carry the flag, so a newly
    // added method needs the editing reservation until it is entered here.
    if (In(id, {1003, 1004, 1005, 1009, 1010, 1012, 1016, 1019, 1020, 1021, 1032, 1041, 1042,
                1045, 1050, 1051, 1052, 1053, 1057, 1059, 1062, 1063, 1072, 1073, 1076}) ||
        InRange(id, 1033, 1039))
        f |= kQXMemberNoReservation;
    if (In(id, {1049, 1076}) || InRange(id, 1070, 1073)) f |= kQXMemberRemoteForbidden;
    // 1012 and 1059 are here as well as in the first list; root-level running and the reservation
    // are separate matters and neither implies the other.
    if (InRange(id, 1000, 1008) || In(id, {1011, 1012, 1050, 1055, 1059, 1062, 1067, 1068}) ||
        InRange(id, 1016, 1019) || InRange(id, 1021, 1024))
        f |= kQXMemberRootLevel;
    if (In(id, {1028, 1029, 1047})) f |= kQXMemberRetainsRefs;
    return f;
}

// The ids that yield 2 are the same five that stand with empty names in kVIMethodTopics.
// Everything else, with or without a topic, yields 0 unless it is in the first list, so no id of
// this class yields -1.
constexpr int32 VIMethodVisibility(int32 id) {
    if (In(id, {1013, 1014, 1015, 1017, 1024, 1030})) return 1;
    if (In(id, {1050, 1059, 1062, 1063, 1076})) return 2;
    return 0;
}

// Same shape and rules as the application table. 1020 shows a method that answers entirely through
// parameter 0: count 2, one output and one input.
constexpr MethodParams kVIMethodParams[] = {
    {1003, 3, {kO, kI, kI}},         // wait for the end, release the reference at the end
    {1009, 4, {kO, kI, kI, kI}},     // control name, flattened type, flattened value
    {1010, 3, {kO, kI, kO}},         // flattened value; control name; flattened type
    {1016, 3, {kO, kI, kO}},         // image depth; image
    {1020, 2, {kO, kI}},             // (name, value, type) records; which controls
    {1021, 2, {kO, kO}},             // lock state, password flag
    {1033, 3, {kO, kI, kO}},         // names; count removed
    {1034, 5, {kO, kI, kI, kI, kO}}, // names, values, persistent; count set
    {1035, 4, {kO, kI, kI, kO}},     // names, persistent; count changed
    {1036, 2, {kO, kO}},             // count removed
    {1037, 4, {kO, kI, kI, kI}},     // name, value, persistent
    {1038, 5, {kO, kI, kO, kO, kO}}, // name; value, found, persistent
    {1039, 3, {kO, kI, kO}},         // name; removed
    {1041, 2, {kO, kI}},             // state
    {1050, 4, {kO, kB, kI, kI}},     // options in, package out; platform type, kind
    {1051, 3, {kO, kI, kI}},         // control name, variant
    {1052, 2, {kO, kI}},             // variant; control name
    {1053, 2, {kO, kI}},             // (name, variant) records; which controls
    {1057, 4, {kO, kO, kO, kO}},     // the icons of depth 1, 4 and 8
    {1059, 3, {kO, kI, kO}},         // as 1016 (hidden)
    {1062, 3, {kO, kI, kO}},         // as 1016 (hidden)
    {1063, 4, {kO, kI, kI, kO}},     // skip marked, last argument; digest
    {1072, 3, {kO, kO, kO}},         // client status records, their count
    {1073, 3, {kO, kI, kI}},         // address, port
};

// Yields 77 records for ids 1000 to 1076. These ids do not overlap the application's 2000 to 2059,
// which lets MethodHelpTopic try the application class first and then this one without mistaking
// one method for another.
constexpr std::array<QXMethodRecord, 77> MakeVIMethods() {
    std::array<QXMethodRecord, 77> r{};
    for (int32 i = 0; i < 77; ++i) {
        // The same base of 1000 is passed to SetMethods for the VI class; the two must change
        // together.
        const int32 id = 1000 + i;
        const MethodParams* p = ParamsOf(kVIMethodParams, id);
        r[size_t(i)] = {VIMethodVisibility(id),  VIMethodFlags(id),           p ? p->count : 0, 0,
                        p ? p->params : nullptr, TopicOf(kVIMethodTopics, id)};
    }
    return r;
}
constexpr auto kVIMethods = MakeVIMethods();

// ---- Members of classes that the object manager serves ----
// Their ids are generated: (0x06 << 24) | (class index << 16) | (kind << 12) | n,
// kind 0 properties, 1 methods, 2 events. Their records are placeholders in
// the table's shape; the object manager describes the members themselves.
constexpr int32 GeneratedId(int32 classIndex, int32 kind) {
    // Packs the parts without overlap: class 13 with kind 1 gives 0x06000000 | 0x000D0000 | 0x1000
    // = 0x060D1000. The low 12 bits stay 0, so the result is the id of member 0, and members
    // follow by adding n, which must stay below 4096 to keep out of the kind bits. Shifting is
    // done unsigned, and the result fits a positive int32.
    return int32(0x06000000u | (uInt32(classIndex) << 16) | (uInt32(kind) << 12));
}

// Makes K neutral property records: visible, read-only, no flags and type index 0. They make
// GetClassPropertyRecord succeed for a generated id, but PropertyHasFlag is false for each of
// them.
template <size_t K> constexpr std::array<QXPropRecord, K> MakeGenProps() {
    std::array<QXPropRecord, K> r{};
    for (size_t i = 0; i < K; ++i)
        r[i] = {0, 0, 0, 0, "", int32(i), -1};
    return r;
}
// The method counterpart: visible, without flags, parameters or topic. The parameter pointer is
// null, in keeping with the count of 0.
template <size_t K> constexpr std::array<QXMethodRecord, K> MakeGenMethods() {
    std::array<QXMethodRecord, K> r{};
    for (size_t i = 0; i < K; ++i)
        r[i] = {0, 0, 0, 0, nullptr, ""};
    return r;
}
// Numbers the codes upwards from firstCode without a gap, because an event's id is found by its
// distance from the first code. The field count is 0 and the field pointer null.
template <size_t K> constexpr std::array<QXEventRecord, K> MakeEvents(int32 firstCode) {
    std::array<QXEventRecord, K> r{};
    for (size_t i = 0; i < K; ++i)
        r[i] = {firstCode + int32(i), 0, 0, nullptr, "", 0};
    return r;
}

// Six records, found under the ids 0x06000000 to 0x06000005. As Generic is the root of all parent
// chains, every class can reach them.
constexpr auto kGenericProps = MakeGenProps<6>();
constexpr auto kGenericMethods = MakeGenMethods<10>();
// Serves Control and, through the parent walk, its descendants. The ids run from 0x060D1000 to
// 0x060D100D.
constexpr auto kControlMethods = MakeGenMethods<14>();
constexpr auto kAppEvents = MakeEvents<3>(GeneratedId(kQXClassApplication, 2));
// Eighteen codes from 0x06022000 to 0x06022011. The class index is part of the code, so the events
// of the three classes cannot collide.
constexpr auto kVIEvents = MakeEvents<18>(GeneratedId(kQXClassVI, 2));
constexpr auto kControlEvents = MakeEvents<12>(GeneratedId(kQXClassControl, 2));

// The count comes from the array's type, so it cannot disagree with the records. Only the pointer
// is stored, so recs has to be a namespace-scope constant, not a local or temporary array.
template <size_t K> constexpr void SetProps(QXObjClassEntry& e, const std::array<QXPropRecord, K>& recs, int32 first) {
    e.propCount = int32(K);
    e.firstProp = first;
    e.props = recs.data();
}
// Here, too, the caller states the first id, since a method record does not hold its own id. It
// must match the base used when the array was made.
template <size_t K>
constexpr void SetMethods(QXObjClassEntry& e, const std::array<QXMethodRecord, K>& recs, int32 first) {
    e.methodCount = int32(K);
    e.firstMethod = first;
    e.methods = recs.data();
}
// Needs no first id from the caller, because event records carry their codes. The array must hold
// at least one event, since the first record is read.
template <size_t K> constexpr void SetEvents(QXObjClassEntry& e, const std::array<QXEventRecord, K>& recs) {
    e.eventCount = int32(K);
    e.firstEvent = recs[0].code;
    e.events = recs.data();
}

// Joins names, parent links and member arrays into the final table. Each entry first gets the
// values of a class without members, and the classes that have their own records are then filled
// in.
constexpr std::array<QXObjClassEntry, N> MakeClasses() {
    std::array<QXObjClassEntry, N> r{};
    for (int32 i = 0; i < N; ++i) {
        QXObjClassEntry& e = r[size_t(i)];
        // The type index equals the position, which lets FindClassIndex answer with one comparison
        // instead of a scan. A first id of -1 goes with each count of 0. The parent name is
        // resolved to an index here, so walks at run time need no string comparison. The serial is
        // one above the index.
        e = {i,
             0,
             -1,
             nullptr,
             0,
             -1,
             nullptr,
             0,
             -1,
             nullptr,
             IndexOfName(kParentNames[size_t(i)]),
             0,
             i + 1,
             kNames[size_t(i)]};
        // A class not named here answers through its parents. An event looked up on Boolean, index
        // 15, finds no events there, moves to Control at 13 and is served from kControlEvents.
        switch (i) {
        case kQXClassGeneric:
            SetProps(e, kGenericProps, GeneratedId(i, 0));
            SetMethods(e, kGenericMethods, GeneratedId(i, 1));
            break;
        case kQXClassApplication:
            // Application properties use plain ids from 0, so the id is also the record index. VI
            // ids start at 500, and since both classes descend only from Generic, neither lookup
            // strays into the other's records.
            SetProps(e, kAppProps, 0);
            SetMethods(e, kAppMethods, 2000);
            SetEvents(e, kAppEvents);
            break;
        case kQXClassVI:
            SetProps(e, kVIProps, 500);
            SetMethods(e, kVIMethods, 1000);
            SetEvents(e, kVIEvents);
            break;
        case kQXClassControl:
            // Control has no property records of its own. A property lookup on it or on a
            // descendant goes on through GObject to Generic.
            SetMethods(e, kControlMethods, GeneratedId(i, 1));
            SetEvents(e, kControlEvents);
            break;
        default:
            break;
        }
    }
    return r;
}

// The single instance whose address ObjClassTable hands out. HasTypePart reads it during
// compilation, so it has to be defined before the object-reference table.
constexpr std::array<QXObjClassEntry, N> kClasses = MakeClasses();
// Pins the last position, so a class added or removed without adjusting the count, or a final name
// that has moved, stops the build. The class index doubles as the class id, so positions may not
// drift.
static_assert(std::string_view(kClasses[156].name) == "GenClassTagFlatRefConstant");
// Ties the named constants to the rows they stand for: 13 must have 3 as parent, and 3 must have
// 0. ParentsSound cannot notice this, as it looks only at names and their order.
static_assert(kClasses[kQXClassControl].parent == kQXClassGObject && kClasses[kQXClassGObject].parent == 0);

// A class whose references carry a data-type part: the VI class (typed VI
// references) and every panel object that holds a value (Control and its
// descendants), and GObject, which stands for objects without a scripting
// class of their own.
constexpr bool HasTypePart(int32 index) {
    // Tested on the starting class alone. GObject qualifies, but its descendants do not inherit
    // that: Plot at 4 climbs 3, 0, -1 without meeting Control and gives false.
    if (index == kQXClassVI || index == kQXClassGObject) return true;
    // Starts at the class itself, so Control counts as its own descendant. TypedRefNum at 17
    // climbs to 16 and then 13, and gives true.
    for (int32 c = index; c >= 0; c = kClasses[size_t(c)].parent)
        if (c == kQXClassControl) return true;
    return false;
}

// Derives one row for each class except Generic, plus the end row. Id 0 is the end mark, which is
// why class 0 can have no row and ObjRefClassFind answers null for it.
constexpr std::array<QXObjRefClassEntry, kQXObjRefClassCount + 1> MakeObjRefClasses() {
    std::array<QXObjRefClassEntry, kQXObjRefClassCount + 1> r{};
    // Row i describes class i + 1, so the ids run from 1 to 156 in ascending order, as the binary
    // search needs. All of them fit the 16-bit field. Bit 0 of the flags is what
    // ObjClassHasTypePart later reads.
    for (int32 i = 0; i < kQXObjRefClassCount; ++i)
        r[size_t(i)] = {int16(i + 1), 0, 0, HasTypePart(i + 1) ? 1 : 0, 0, 0};
    // Lies one past the counted rows. The binary search stops at row 155 and does not see it; with
    // its id of 0 after 156 it would break the sort order if it were counted.
    r[kQXObjRefClassCount] = {0, 0, 0, 0, 0, 0};
    return r;
}
constexpr auto kObjRefClasses = MakeObjRefClasses();

// Compares neighbours over the counted rows only, then checks the end row by itself, since its 0
// is smaller than the id before it. A wrong order would not crash the binary search but would make
// it miss classes, so it is caught at build time.
constexpr bool ObjRefSorted() {
    for (int32 i = 1; i < kQXObjRefClassCount; ++i)
        if (kObjRefClasses[size_t(i)].classId < kObjRefClasses[size_t(i - 1)].classId) return false;
    return kObjRefClasses[kQXObjRefClassCount].classId == 0;
}
static_assert(ObjRefSorted(), "the object-reference class table is sorted and ends with id 0");

} // namespace

// Returns the first of exactly kQXObjClassCount entries; there is no end mark, so callers must
// bound the index themselves, as ObjClassAt does. The pointer stays valid for the life of the
// program and is not to be freed.
const QXObjClassEntry* ObjClassTable() {
    return kClasses.data();
}

// The rows may be walked up to the one with id 0 or by ObjRefClassCount, which leaves that last
// row out.
const QXObjRefClassEntry* ObjRefClassTable() {
    return kObjRefClasses.data();
}
