// The diagram-I/O registration list of the compiled-code callback table. The
// application adds it to the lists of the floors above typed data. No state.
#include "qxsource/dio/diogencode.h"

#include "qxsource/dio/datalog.h"
#include "qxsource/dio/filerefnum.h"
#include "qxsource/dio/filerts.h"
#include "qxsource/dio/filestream.h"
#include "qxsource/dio/postproc.h"

// Hands back a pointer into a constant table built inside the function and writes its length
// through count, which must not be null. The table has static storage, so the pointer stays valid
// after the return and the caller must not free it. Each entry pairs a callback number with a
// function address passed through GenCodeProcOf. The rows are not sorted by number (385 comes
// after 409, 391 after 425), so a lookup may not rely on their order.
const GenCodeEntry* DioGenCodeList(int32* count) {
    static const GenCodeEntry kEntries[] = {
        {386, GenCodeProcOf(&RTFileArrayToPath)},    {387, GenCodeProcOf(&RTFileBuildPath)},
        {388, GenCodeProcOf(&RTFileClose)},          {389, GenCodeProcOf(&RTFileCopy)},
        {390, GenCodeProcOf(&RTFileDelete)},         {393, GenCodeProcOf(&RTFileFlush)},
        {394, GenCodeProcOf(&RTFileDefaultDir)},     {395, GenCodeProcOf(&RTFileListDir)},
        {397, GenCodeProcOf(&RTFileMove)},           {401, GenCodeProcOf(&RTFilePathToArray)},
        {402, GenCodeProcOf(&RTFilePathType)},       {403, GenCodeProcOf(&RTFileRefNumToPath)},
        {405, GenCodeProcOf(&RTFileStripPath)},      {406, GenCodeProcOf(&RTFilePathCopy)},
        {407, GenCodeProcOf(&RTFileVILib)},          {411, GenCodeProcOf(&FOpenRefNumByMode)},
        {416, GenCodeProcOf(&RefNumIsValid)},        {425, GenCodeProcOf(&RTFileTempDir)},
        {391, GenCodeProcOf(&RTFileSize)},           {398, GenCodeProcOf(&RTDatalogCreate)},
        {400, GenCodeProcOf(&RTDatalogOpen)},        {404, GenCodeProcOf(&RTFileSetPosition)},
        {409, GenCodeProcOf(&RTFileWrite)},          {385, GenCodeProcOf(&RTFileAccessRights)},
        {392, GenCodeProcOf(&RTFileInfo)},           {396, GenCodeProcOf(&RTFileLockRange)},
        {399, GenCodeProcOf(&RTFileNewDir)},         {408, GenCodeProcOf(&RTFileVolumeInfo)},
        {410, GenCodeProcOf(&RTFileTypeAndCreator)}, {560, GenCodeProcOf(&RTDateString)},
        {561, GenCodeProcOf(&RTTimeString)},         {415, GenCodeProcOf(&RTFileReadBlock)},
        {412, GenCodeProcOf(&RTFileReadBinary)},     {437, GenCodeProcOf(&RTPostProcedure)},
    };
    *count = int32(sizeof kEntries / sizeof kEntries[0]);
    // The count comes from the size of the table, 34 entries as it stands, so a row added or
    // removed needs no second edit.
    return kEntries;
}
