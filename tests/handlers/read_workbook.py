#!/usr/bin/env python3
"""Reads a workbook with openpyxl (an implementation other than the one that
wrote it) and prints what a spreadsheet program sees, one cell a line:

    SHEET<TAB>ROW<TAB>COLUMN<TAB>KIND<TAB>VALUE

ROW and COLUMN count from 1; KIND is "number", "datetime" (VALUE in ISO
form), "time", "bool" or "text"; empty cells are left out. Before the cells
of a sheet comes "SHEET<TAB>freeze<TAB>CELL" (the first unfrozen cell).
"""
import datetime
import sys

import openpyxl


def kind_of(value):
    if isinstance(value, bool):
        return "bool", "true" if value else "false"
    if isinstance(value, (int, float)):
        return "number", repr(value)
    if isinstance(value, datetime.datetime):
        return "datetime", value.isoformat(timespec="milliseconds")
    if isinstance(value, datetime.time):
        return "time", value.isoformat()
    if isinstance(value, datetime.date):
        return "datetime", value.isoformat()
    return "text", str(value).replace("\t", "\\t").replace("\n", "\\n")


def main():
    book = openpyxl.load_workbook(sys.argv[1], read_only=False)
    for sheet in book.worksheets:
        print(f"{sheet.title}\tfreeze\t{sheet.freeze_panes}")
        for row in sheet.iter_rows():
            for cell in row:
                if cell.value is None:
                    continue
                kind, text = kind_of(cell.value)
                print(f"{sheet.title}\t{cell.row}\t{cell.column}\t{kind}\t{text}")


if __name__ == "__main__":
    main()
