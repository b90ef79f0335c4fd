// IDispatch tables of the data-access interfaces: the members a script or a late-bound caller
// uses, by name (there is no type library; GetIDsOfNames finds them). DISPID 0 is each
// collection's Item and each value object's Value.
#pragma once

#include "win/ado.h"
#include "win/adox.h"
#include "win/comserver.h"

using talmo::com::method;
using talmo::com::propGet;
using talmo::com::propPut;

TALMO_DISPATCH_TABLE(Property, propGet<&Property::get_Value>(0, u"Value"),
                     propPut<&Property::put_Value>(0, u"Value"),
                     propGet<&Property::get_Name>(1, u"Name"))
TALMO_DISPATCH_TABLE(Properties, propGet<&Properties::get_Item>(0, u"Item"),
                     propGet<&Properties::get_Count>(1, u"Count"))
TALMO_DISPATCH_TABLE(Error, propGet<&Error::get_Description>(0, u"Description"),
                     propGet<&Error::get_Number>(1, u"Number"),
                     propGet<&Error::get_Source>(2, u"Source"),
                     propGet<&Error::get_NativeError>(3, u"NativeError"),
                     propGet<&Error::get_SQLState>(4, u"SQLState"))
TALMO_DISPATCH_TABLE(Errors, propGet<&Errors::get_Item>(0, u"Item"),
                     propGet<&Errors::get_Count>(1, u"Count"),
                     method<&Errors::raw_Clear>(2, u"Clear"))
TALMO_DISPATCH_TABLE(Field, propGet<&Field::get_Value>(0, u"Value"),
                     propPut<&Field::put_Value>(0, u"Value"), propGet<&Field::get_Name>(1, u"Name"),
                     propGet<&Field::get_ActualSize>(2, u"ActualSize"),
                     propGet<&Field::get_DefinedSize>(3, u"DefinedSize"),
                     propGet<&Field::get_Attributes>(4, u"Attributes"),
                     propGet<&Field::get_OriginalValue>(5, u"OriginalValue"),
                     propGet<&Field::get_Status>(6, u"Status"))
TALMO_DISPATCH_TABLE(Fields, propGet<&Fields::get_Item>(0, u"Item"),
                     propGet<&Fields::get_Count>(1, u"Count"),
                     method<&Fields::raw_Refresh>(2, u"Refresh"))
TALMO_DISPATCH_TABLE(_Parameter, propGet<&_Parameter::get_Value>(0, u"Value"),
                     propPut<&_Parameter::put_Value>(0, u"Value"),
                     propGet<&_Parameter::get_Name>(1, u"Name"),
                     propPut<&_Parameter::put_Name>(1, u"Name"))
TALMO_DISPATCH_TABLE(Parameters, propGet<&Parameters::get_Item>(0, u"Item"),
                     propGet<&Parameters::get_Count>(1, u"Count"),
                     method<&Parameters::raw_Append>(2, u"Append"),
                     method<&Parameters::raw_Delete>(3, u"Delete"))
TALMO_DISPATCH_TABLE(_Connection,
                     propGet<&_Connection::get_ConnectionString>(0, u"ConnectionString"),
                     propPut<&_Connection::put_ConnectionString>(0, u"ConnectionString"),
                     method<&_Connection::raw_Open>(1, u"Open"),
                     method<&_Connection::raw_Close>(2, u"Close"),
                     method<&_Connection::raw_Execute>(3, u"Execute"),
                     method<&_Connection::raw_BeginTrans>(4, u"BeginTrans"),
                     method<&_Connection::raw_CommitTrans>(5, u"CommitTrans"),
                     method<&_Connection::raw_RollbackTrans>(6, u"RollbackTrans"),
                     propGet<&_Connection::get_Errors>(7, u"Errors"),
                     propGet<&_Connection::get_State>(8, u"State"))
TALMO_DISPATCH_TABLE(
    _Recordset, propGet<&_Recordset::get_Fields>(0, u"Fields"),
    propGet<&_Recordset::get_EOF>(1, u"EOF"), propGet<&_Recordset::get_BOF>(2, u"BOF"),
    method<&_Recordset::raw_MoveNext>(3, u"MoveNext"),
    method<&_Recordset::raw_MoveFirst>(4, u"MoveFirst"),
    method<&_Recordset::raw_MovePrevious>(5, u"MovePrevious"),
    method<&_Recordset::raw_MoveLast>(6, u"MoveLast"),
    propGet<&_Recordset::get_RecordCount>(7, u"RecordCount"),
    method<&_Recordset::raw_Close>(8, u"Close"), method<&_Recordset::raw_AddNew>(9, u"AddNew"),
    method<&_Recordset::raw_Update>(10, u"Update"), propGet<&_Recordset::get_Filter>(11, u"Filter"),
    propPut<&_Recordset::put_Filter>(11, u"Filter"), propGet<&_Recordset::get_Sort>(12, u"Sort"),
    propPut<&_Recordset::put_Sort>(12, u"Sort"), propGet<&_Recordset::get_Collect>(13, u"Collect"),
    propPut<&_Recordset::put_Collect>(13, u"Collect"),
    propGet<&_Recordset::get_State>(14, u"State"), method<&_Recordset::raw_Requery>(15, u"Requery"),
    method<&_Recordset::raw_CancelUpdate>(16, u"CancelUpdate"))
TALMO_DISPATCH_TABLE(_Command, propGet<&_Command::get_CommandText>(0, u"CommandText"),
                     propPut<&_Command::put_CommandText>(0, u"CommandText"),
                     method<&_Command::raw_Execute>(1, u"Execute"),
                     propGet<&_Command::get_Parameters>(2, u"Parameters"),
                     propPut<&_Command::putref_ActiveConnection>(3, u"ActiveConnection"))
TALMO_DISPATCH_TABLE(_Catalog, propGet<&_Catalog::get_Tables>(0, u"Tables"),
                     method<&_Catalog::raw_Create>(1, u"Create"),
                     propGet<&_Catalog::get_ActiveConnection>(2, u"ActiveConnection"),
                     propPut<&_Catalog::put_ActiveConnection>(2, u"ActiveConnection"))
TALMO_DISPATCH_TABLE(Tables, propGet<&Tables::get_Item>(0, u"Item"),
                     propGet<&Tables::get_Count>(1, u"Count"),
                     method<&Tables::raw_Append>(2, u"Append"),
                     method<&Tables::raw_Delete>(3, u"Delete"))
TALMO_DISPATCH_TABLE(_Table, propGet<&_Table::get_Name>(0, u"Name"),
                     propPut<&_Table::put_Name>(0, u"Name"),
                     propGet<&_Table::get_Columns>(1, u"Columns"),
                     propGet<&_Table::get_Indexes>(2, u"Indexes"),
                     propGet<&_Table::get_Keys>(3, u"Keys"))
TALMO_DISPATCH_TABLE(Columns, propGet<&Columns::get_Item>(0, u"Item"),
                     propGet<&Columns::get_Count>(1, u"Count"),
                     method<&Columns::raw_Delete>(2, u"Delete"))
TALMO_DISPATCH_TABLE(_Column, propGet<&_Column::get_Name>(0, u"Name"),
                     propPut<&_Column::put_Name>(0, u"Name"),
                     propGet<&_Column::get_DefinedSize>(1, u"DefinedSize"),
                     propGet<&_Column::get_Properties>(2, u"Properties"),
                     propGet<&_Column::get_RelatedColumn>(3, u"RelatedColumn"),
                     propPut<&_Column::put_RelatedColumn>(3, u"RelatedColumn"))
TALMO_DISPATCH_TABLE(Indexes, propGet<&Indexes::get_Item>(0, u"Item"),
                     propGet<&Indexes::get_Count>(1, u"Count"),
                     method<&Indexes::raw_Append>(2, u"Append"),
                     method<&Indexes::raw_Delete>(3, u"Delete"))
TALMO_DISPATCH_TABLE(_Index, propGet<&_Index::get_Name>(0, u"Name"),
                     propPut<&_Index::put_Name>(0, u"Name"),
                     propGet<&_Index::get_PrimaryKey>(1, u"PrimaryKey"),
                     propPut<&_Index::put_PrimaryKey>(1, u"PrimaryKey"),
                     propGet<&_Index::get_Unique>(2, u"Unique"),
                     propPut<&_Index::put_Unique>(2, u"Unique"),
                     propGet<&_Index::get_Columns>(3, u"Columns"))
TALMO_DISPATCH_TABLE(Keys, propGet<&Keys::get_Item>(0, u"Item"),
                     propGet<&Keys::get_Count>(1, u"Count"),
                     method<&Keys::raw_Delete>(2, u"Delete"))
TALMO_DISPATCH_TABLE(_Key, propGet<&_Key::get_Name>(0, u"Name"),
                     propPut<&_Key::put_Name>(0, u"Name"),
                     propGet<&_Key::get_RelatedTable>(1, u"RelatedTable"),
                     propPut<&_Key::put_RelatedTable>(1, u"RelatedTable"),
                     propGet<&_Key::get_Columns>(2, u"Columns"))
TALMO_DISPATCH_TABLE(IJetEngine, method<&IJetEngine::raw_CompactDatabase>(1, u"CompactDatabase"))
