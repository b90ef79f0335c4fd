// Enumerations and error codes of the data-access layer (ADO, ADOX, JRO), with their documented
// numeric values. Included by "win/ado.h"; usable on its own where only the numbers are needed.
#pragma once

#include "win/base.h"

// ---- ADO ---------------------------------------------------------------------------------------

enum CursorTypeEnum : int {
    adOpenUnspecified = -1,
    adOpenForwardOnly = 0,
    adOpenKeyset = 1,
    adOpenDynamic = 2,
    adOpenStatic = 3,
};

enum LockTypeEnum : int {
    adLockUnspecified = -1,
    adLockReadOnly = 1,
    adLockPessimistic = 2,
    adLockOptimistic = 3,
    adLockBatchOptimistic = 4,
};

enum CursorLocationEnum : int {
    adUseNone = 1,
    adUseServer = 2,
    adUseClient = 3,
    adUseClientBatch = 3,
};

enum CommandTypeEnum : int {
    adCmdUnspecified = -1,
    adCmdUnknown = 8,
    adCmdText = 1,
    adCmdTable = 2,
    adCmdStoredProc = 4,
    adCmdFile = 256,
    adCmdTableDirect = 512,
};

enum ExecuteOptionEnum : int {
    adOptionUnspecified = -1,
    adAsyncExecute = 0x10,
    adAsyncFetch = 0x20,
    adAsyncFetchNonBlocking = 0x40,
    adExecuteNoRecords = 0x80,
    adExecuteStream = 0x400,
    adExecuteRecord = 0x800,
};

enum ConnectOptionEnum : int {
    adConnectUnspecified = -1,
    adAsyncConnect = 0x10,
};

enum ObjectStateEnum : int {
    adStateClosed = 0,
    adStateOpen = 1,
    adStateConnecting = 2,
    adStateExecuting = 4,
    adStateFetching = 8,
};

enum DataTypeEnum : int {
    adEmpty = 0,
    adTinyInt = 16,
    adSmallInt = 2,
    adInteger = 3,
    adBigInt = 20,
    adUnsignedTinyInt = 17,
    adUnsignedSmallInt = 18,
    adUnsignedInt = 19,
    adUnsignedBigInt = 21,
    adSingle = 4,
    adDouble = 5,
    adCurrency = 6,
    adDecimal = 14,
    adNumeric = 131,
    adBoolean = 11,
    adError = 10,
    adUserDefined = 132,
    adVariant = 12,
    adIDispatch = 9,
    adIUnknown = 13,
    adGUID = 72,
    adDate = 7,
    adDBDate = 133,
    adDBTime = 134,
    adDBTimeStamp = 135,
    adBSTR = 8,
    adChar = 129,
    adVarChar = 200,
    adLongVarChar = 201,
    adWChar = 130,
    adVarWChar = 202,
    adLongVarWChar = 203,
    adBinary = 128,
    adVarBinary = 204,
    adLongVarBinary = 205,
    adChapter = 136,
    adFileTime = 64,
    adPropVariant = 138,
    adVarNumeric = 139,
    adArray = 0x2000,
};

enum FieldAttributeEnum : int {
    adFldUnspecified = -1,
    adFldMayDefer = 0x2,
    adFldUpdatable = 0x4,
    adFldUnknownUpdatable = 0x8,
    adFldFixed = 0x10,
    adFldIsNullable = 0x20,
    adFldMayBeNull = 0x40,
    adFldLong = 0x80,
    adFldRowID = 0x100,
    adFldRowVersion = 0x200,
    adFldCacheDeferred = 0x1000,
    adFldIsChapter = 0x2000,
    adFldNegativeScale = 0x4000,
    adFldKeyColumn = 0x8000,
    adFldIsRowURL = 0x10000,
    adFldIsDefaultStream = 0x20000,
    adFldIsCollection = 0x40000,
};

enum EditModeEnum : int {
    adEditNone = 0,
    adEditInProgress = 1,
    adEditAdd = 2,
    adEditDelete = 4,
};

enum RecordStatusEnum : int {
    adRecOK = 0,
    adRecNew = 0x1,
    adRecModified = 0x2,
    adRecDeleted = 0x4,
    adRecUnmodified = 0x8,
};

enum AffectEnum : int {
    adAffectCurrent = 1,
    adAffectGroup = 2,
    adAffectAll = 3,
    adAffectAllChapters = 4,
};

enum FilterGroupEnum : int {
    adFilterNone = 0,
    adFilterPendingRecords = 1,
    adFilterAffectedRecords = 2,
    adFilterFetchedRecords = 3,
    adFilterConflictingRecords = 5,
};

enum SearchDirectionEnum : int {
    adSearchForward = 1,
    adSearchBackward = -1,
};

enum BookmarkEnum : int {
    adBookmarkCurrent = 0,
    adBookmarkFirst = 1,
    adBookmarkLast = 2,
};

enum PositionEnum : int {
    adPosUnknown = -1,
    adPosBOF = -2,
    adPosEOF = -3,
};

enum PersistFormatEnum : int {
    adPersistADTG = 0,
    adPersistXML = 1,
};

enum CursorOptionEnum : int {
    adHoldRecords = 0x100,
    adMovePrevious = 0x200,
    adAddNew = 0x1000400,
    adDelete = 0x1000800,
    adUpdate = 0x1008000,
    adBookmark = 0x2000,
    adApproxPosition = 0x4000,
    adUpdateBatch = 0x10000,
    adResync = 0x20000,
    adNotify = 0x40000,
    adFind = 0x80000,
    adSeek = 0x400000,
    adIndex = 0x800000,
};

enum ParameterDirectionEnum : int {
    adParamUnknown = 0,
    adParamInput = 1,
    adParamOutput = 2,
    adParamInputOutput = 3,
    adParamReturnValue = 4,
};

enum IsolationLevelEnum : int {
    adXactUnspecified = -1,
    adXactChaos = 0x10,
    adXactReadUncommitted = 0x100,
    adXactBrowse = 0x100,
    adXactCursorStability = 0x1000,
    adXactReadCommitted = 0x1000,
    adXactRepeatableRead = 0x10000,
    adXactSerializable = 0x100000,
    adXactIsolated = 0x100000,
};

enum ConnectModeEnum : int {
    adModeUnknown = 0,
    adModeRead = 1,
    adModeWrite = 2,
    adModeReadWrite = 3,
    adModeShareDenyRead = 4,
    adModeShareDenyWrite = 8,
    adModeShareExclusive = 0xc,
    adModeShareDenyNone = 0x10,
};

enum FieldStatusEnum : int {
    adFieldOK = 0,
    adFieldCantConvertValue = 2,
    adFieldIsNull = 3,
    adFieldTruncated = 4,
    adFieldSignMismatch = 5,
    adFieldDataOverflow = 6,
    adFieldCantCreate = 7,
    adFieldUnavailable = 8,
    adFieldPermissionDenied = 9,
    adFieldIntegrityViolation = 10,
    adFieldSchemaViolation = 11,
    adFieldBadStatus = 12,
    adFieldDefault = 13,
};

enum SchemaEnum : int {
    adSchemaColumns = 4,
    adSchemaIndexes = 12,
    adSchemaTables = 20,
    adSchemaPrimaryKeys = 28,
    adSchemaForeignKeys = 27,
};

// ---- ADOX --------------------------------------------------------------------------------------

enum ColumnAttributesEnum : int {
    adColFixed = 1,
    adColNullable = 2,
};

enum KeyTypeEnum : int {
    adKeyPrimary = 1,
    adKeyForeign = 2,
    adKeyUnique = 3,
};

enum RuleEnum : int {
    adRINone = 0,
    adRICascade = 1,
    adRISetNull = 2,
    adRISetDefault = 3,
};

enum SortOrderEnum : int {
    adSortAscending = 1,
    adSortDescending = 2,
};

enum AllowNullsEnum : int {
    adIndexNullsAllow = 0,
    adIndexNullsDisallow = 1,
    adIndexNullsIgnore = 2,
    adIndexNullsIgnoreAny = 4,
};

enum ObjectTypeEnum : int {
    adPermObjProviderSpecific = -1,
    adPermObjTable = 1,
    adPermObjColumn = 2,
    adPermObjDatabase = 3,
    adPermObjProcedure = 4,
    adPermObjView = 5,
};

// ---- Errors ------------------------------------------------------------------------------------
// ADO's own errors are FACILITY_CONTROL HRESULTs of the ErrorValueEnum numbers; provider errors
// are the OLE DB codes.

constexpr HRESULT adoError(unsigned code) {
    return MAKE_HRESULT(SEVERITY_ERROR, FACILITY_CONTROL, code);
}

enum ErrorValueEnum : int {
    adErrProviderFailed = 0xbb8,
    adErrInvalidArgument = 0xbb9,
    adErrOpeningFile = 0xbba,
    adErrReadFile = 0xbbb,
    adErrWriteFile = 0xbbc,
    adErrNoCurrentRecord = 0xbcd,
    adErrIllegalOperation = 0xc93,
    adErrCantChangeProvider = 0xc94,
    adErrInTransaction = 0xcae,
    adErrFeatureNotAvailable = 0xcb3,
    adErrItemNotFound = 0xcc1,
    adErrObjectInCollection = 0xd27,
    adErrObjectNotSet = 0xd5c,
    adErrDataConversion = 0xd5d,
    adErrObjectClosed = 0xe78,
    adErrObjectOpen = 0xe79,
    adErrProviderNotFound = 0xe7a,
    adErrBoundToCommand = 0xe7b,
    adErrInvalidParamInfo = 0xe7c,
    adErrInvalidConnection = 0xe7d,
    adErrNotReentrant = 0xe7e,
    adErrStillExecuting = 0xe7f,
    adErrOperationCancelled = 0xe80,
    adErrStillConnecting = 0xe81,
    adErrInvalidTransaction = 0xe82,
    adErrNotExecuting = 0xe83,
    adErrUnsafeOperation = 0xe84,
    adErrFieldsUpdateFailed = 0xe9a,
    adErrCantCreate = 0xe9b,
    adErrFileExists = 0xe8e,
    adErrInvalidURL = 0xe91,
};

// OLE DB provider errors reported through ADO.
#define DB_E_ERRORSINCOMMAND (static_cast<HRESULT>(0x80040E14u))
#define DB_E_CANTCONVERTVALUE (static_cast<HRESULT>(0x80040E07u))
#define DB_E_ERRORSOCCURRED (static_cast<HRESULT>(0x80040E21u))
#define DB_E_INTEGRITYVIOLATION (static_cast<HRESULT>(0x80040E2Fu))
#define DB_E_NOTABLE (static_cast<HRESULT>(0x80040E37u))
#define DB_E_CANTLOCATEROW (static_cast<HRESULT>(0x80040E38u))
#define DB_E_DATAOVERFLOW (static_cast<HRESULT>(0x80040E57u))
#define DB_E_SCHEMAVIOLATION (static_cast<HRESULT>(0x80040E0Au))
#define DB_E_NOTSUPPORTED (static_cast<HRESULT>(0x80040E53u))
#define DB_E_DUPLICATETABLEID (static_cast<HRESULT>(0x80040E3Fu))
#define DB_E_BADCOLUMNID (static_cast<HRESULT>(0x80040E11u))
#define DB_E_DUPLICATEINDEXID (static_cast<HRESULT>(0x80040E34u))
#define DB_E_NOINDEX (static_cast<HRESULT>(0x80040E35u))
#define DB_E_TABLEINUSE (static_cast<HRESULT>(0x80040E40u))
#define DB_SEC_E_PERMISSIONDENIED (static_cast<HRESULT>(0x80040E09u))
#define DB_E_READONLY (static_cast<HRESULT>(0x80040E94u))
