import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertTrue;

import com.tuvo.gvb.client.API;
import java.time.Instant;
import java.time.LocalDateTime;
import java.time.ZoneId;
import java.util.ArrayList;
import java.util.List;
import org.junit.After;
import org.junit.Before;
import org.junit.Test;

/** The stream natives: writing and reading every column type, NULLs, the end of a stream, constraints. */
public class StreamTest {
  static final short ID = 1, SMALL = 2, FLOAT = 3, DOUBLE = 4, TEXT = 5, BLOB = 6, DATE = 7;
  static final String[] COLUMNS = {"ID", "SMALL", "REAL4", "REAL8", "TEXT", "BODY", "WHEN_AT"};
  static final int TEXT_SIZE = 64;
  static final int INVALID_COLUMN_TYPE = -53;
  static final int FILTER_TABLES_DIFFER = -133;

  long conn;
  long stream;

  @Before
  public void open() {
    conn = TestSupport.connect();
    stream = newStream(conn);
  }

  @After
  public void close() {
    API.streamFin(stream);
    API.connectionFin(conn);
  }

  static long newStream(long conn) {
    long[] out = {0};
    assertEquals("streamNew", 0, API.streamNew(conn, out));
    assertNotEquals(0, out[0]);
    return out[0];
  }

  /** A table with a column of each attribute type. */
  static String makeTypesTable(long conn) {
    String table = TestSupport.uniqueName("JTYPES").toUpperCase();
    assertEquals("tablesCreate", 0,
                 API.tablesCreate(table, "", COLUMNS, new int[] {2, 1, 3, 4, 5, 6, 7},
                                  new int[] {0, 0, 0, 0, TEXT_SIZE, 0, 0}, new int[] {0, 0, 0, 0, 0, 0, 0},
                                  new int[] {0, 1, 1, 1, 1, 1, 1}, conn));
    return table;
  }

  static int query(long stream, String table, String where, String... columns) {
    int rc = API.streamQuery(columns, new String[] {table}, where == null ? "" : where, stream);
    return rc != 0 ? rc : API.streamExecute(stream);
  }

  /** The six date fields a native gives for an instant, in the process's time zone. */
  static int[] localFields(long epochSecond) {
    ZoneId zone = ZoneId.systemDefault();
    LocalDateTime t = LocalDateTime.ofInstant(Instant.ofEpochSecond(epochSecond), zone);
    return new int[] {t.getSecond(), t.getMinute(), t.getHour(), t.getDayOfMonth(), t.getMonthValue() - 1,
                      t.getYear() - 1900};
  }

  @Test
  public void everyTypeGoesInAndComesBackAndNullsKeepTheOutArrays() {
    String table = makeTypesTable(conn);
    String text = "Grüße ☃ \u00e9t\u00e9";  // arrives and leaves as modified UTF-8
    byte[] body = {0, 1, -2, 127, -128, 42};
    long millis = 1_700_000_000_123L;
    assertEquals(0, API.streamInsertTable(table, COLUMNS, stream));
    assertEquals(0, API.streamSetInteger(ID, 1, stream));
    assertEquals(0, API.streamSetSmallint(SMALL, (short) -7, stream));
    assertEquals(0, API.streamSetFloat(FLOAT, 2.5f, stream));
    assertEquals(0, API.streamSetDouble(DOUBLE, -1.25e10, stream));
    assertEquals(0, API.streamSetString(TEXT, text, stream));
    assertEquals(0, API.streamSetBlob(BLOB, body, stream));
    assertEquals(0, API.streamSetDate(DATE, millis, stream));
    assertEquals(0, API.streamExecute(stream));
    // Row 2: every nullable column NULL through its type code; row 3: the date before 1970.
    assertEquals(0, API.streamSetInteger(ID, 2, stream));
    short[][] columnAndType = {{SMALL, 1}, {FLOAT, 3}, {DOUBLE, 4}, {TEXT, 5}, {BLOB, 6}, {DATE, 7}};
    for (short[] k : columnAndType) assertEquals("setNull type " + k[1], 0, API.streamSetNull(k[0], k[1], stream));
    assertEquals(0, API.streamExecute(stream));
    assertEquals(0, API.streamSetInteger(ID, 3, stream));
    for (short[] k : columnAndType) assertEquals(0, API.streamSetNull(k[0], k[1], stream));
    assertEquals(0, API.streamSetDate(DATE, -1500, stream));
    assertEquals(0, API.streamExecute(stream));
    assertEquals(0, API.streamClose(false, stream));

    assertEquals(0, query(stream, table, "ID = 1", COLUMNS));
    assertEquals(0, API.streamFetch(stream));
    int[] id = {0};
    short[] small = {0};
    float[] real4 = {0};
    double[] real8 = {0};
    String[] string = {null};
    Object[] blob = {null};
    int[] date = new int[6];
    assertEquals(0, API.streamGetInteger(ID, id, stream));
    assertEquals(0, API.streamGetSmallint(SMALL, small, stream));
    assertEquals(0, API.streamGetFloat(FLOAT, real4, stream));
    assertEquals(0, API.streamGetDouble(DOUBLE, real8, stream));
    assertEquals(0, API.streamGetString(TEXT, string, stream));
    assertEquals(0, API.streamGetBlob(BLOB, blob, stream));
    assertEquals(0, API.streamGetDate(DATE, date, stream));
    assertEquals(1, id[0]);
    assertEquals(-7, small[0]);
    assertEquals(2.5f, real4[0], 0);
    assertEquals(-1.25e10, real8[0], 0);
    assertEquals(text, string[0]);
    assertArrayEquals(body, (byte[]) blob[0]);
    assertArrayEquals(localFields(millis / 1000), date);
    int[] shortDate = {1, 2, 3, 4, 5};
    assertEquals(-66, API.streamGetDate(DATE, shortDate, stream));
    assertArrayEquals(new int[] {1, 2, 3, 4, 5}, shortDate);
    assertEquals("the end of the stream", 1000, API.streamFetch(stream));
    assertEquals(0, API.streamClose(true, stream));

    assertEquals(0, query(stream, table, "ID = 2", COLUMNS));
    assertEquals(0, API.streamFetch(stream));
    short[] smallKept = {11};
    float[] realKept = {12};
    double[] doubleKept = {13};
    String[] stringKept = {"kept"};
    Object[] blobKept = {"kept"};
    int[] dateKept = {1, 2, 3, 4, 5, 6};
    assertEquals(1000, API.streamGetSmallint(SMALL, smallKept, stream));
    assertEquals(1000, API.streamGetFloat(FLOAT, realKept, stream));
    assertEquals(1000, API.streamGetDouble(DOUBLE, doubleKept, stream));
    assertEquals(1000, API.streamGetString(TEXT, stringKept, stream));
    assertEquals(1000, API.streamGetBlob(BLOB, blobKept, stream));
    assertEquals(1000, API.streamGetDate(DATE, dateKept, stream));
    assertEquals(11, smallKept[0]);
    assertEquals(12f, realKept[0], 0);
    assertEquals(13.0, doubleKept[0], 0);
    assertEquals("kept", stringKept[0]);
    assertEquals("kept", blobKept[0]);
    assertArrayEquals(new int[] {1, 2, 3, 4, 5, 6}, dateKept);
    assertEquals(1000, API.streamFetch(stream));
    assertEquals(0, API.streamClose(true, stream));

    // -1500 ms is -1 s (toward zero), not -2 s.
    assertEquals(0, query(stream, table, "ID = 3", "WHEN_AT"));
    assertEquals(0, API.streamFetch(stream));
    assertEquals(0, API.streamGetDate((short) 1, date, stream));
    assertArrayEquals(localFields(-1), date);
  }

  @Test
  public void setNullRefusesTypeCodesOutsideOneToEight() {
    String table = makeTypesTable(conn);
    assertEquals(0, API.streamInsertTable(table, COLUMNS, stream));
    for (int type : new int[] {9, 0, -1, 1000})
      assertEquals("type " + type, INVALID_COLUMN_TYPE, API.streamSetNull(SMALL, type, stream));
  }

  @Test
  public void aQueryDescribesItsColumnsAndIsInProgressUntilClosed() {
    assertEquals(0, query(stream, TestSupport.numbersTable(), null, "ID", "VAL"));
    int[] count = {0};
    assertEquals(0, API.streamColumnCount(count, stream));
    assertEquals(2, count[0]);
    ArrayList<Object> list = new ArrayList<>();
    assertEquals(0, API.streamDescribeColumn((short) 2, list, stream));
    assertEquals(5, list.size());
    assertEquals("VAL", list.get(0));
    assertEquals(4, list.get(1));  // double
    int[] closed = {-1};
    assertEquals(0, API.streamIsClosed(closed, stream));
    assertEquals("a query in progress", 0, closed[0]);
    double sum = 0;
    int rows = 0;
    double[] value = {0};
    int rc;
    while ((rc = API.streamFetch(stream)) == 0) {
      assertEquals(0, API.streamGetDouble((short) 2, value, stream));
      sum += value[0];
      ++rows;
    }
    assertEquals(1000, rc);
    assertEquals(3, rows);
    assertEquals(9.0, sum, 0);
    assertEquals(0, API.streamClose(true, stream));
    assertEquals(0, API.streamIsClosed(closed, stream));
    assertEquals(1, closed[0]);
  }

  @Test
  public void rowsAreUpdatedFetchedByIdAndDeleted() {
    String table = makeTypesTable(conn);
    assertEquals(0, API.streamInsertTable(table, new String[] {"ID", "REAL8"}, stream));
    assertEquals(0, API.streamSetWriteMode(true, stream));
    for (int i = 1; i <= 5; ++i) {
      assertEquals(0, API.streamSetInteger((short) 1, i, stream));
      assertEquals(0, API.streamSetDouble((short) 2, i * 1.5, stream));
      assertEquals(0, API.streamExecute(stream));
    }
    assertEquals(0, API.streamFlush(stream));
    assertEquals(0, API.streamClose(false, stream));
    assertEquals(0, API.streamUpdateTable(table, new String[] {"REAL8"}, "ID > 3", stream));
    assertEquals(0, API.streamSetDouble((short) 1, -1, stream));
    assertEquals(0, API.streamExecute(stream));
    assertEquals(0, API.streamClose(false, stream));
    assertEquals(0, API.streamPrepareSql("SELECT SUM(REAL8), COUNT(*) FROM " + table, stream));
    assertEquals(0, API.streamExecute(stream));
    assertEquals(0, API.streamFetch(stream));
    double[] sum = {0};
    assertEquals(0, API.streamGetDouble((short) 1, sum, stream));
    assertEquals(1.5 + 3 + 4.5 - 2, sum[0], 1e-9);
    assertEquals(0, API.streamClose(true, stream));
  }

  @Test
  public void clientFailuresAndShortOutArraysLeaveEveryElementAsSet() {
    // No row is current: every getter fails and writes nothing.
    int[] ints = {77, 78, 79, 80, 81, 82};
    double[] doubles = {7.5};
    String[] strings = {"kept"};
    Object[] objects = {"kept"};
    assertTrue(API.streamGetInteger((short) 1, ints, stream) < 0);
    assertTrue(API.streamGetDouble((short) 1, doubles, stream) < 0);
    assertTrue(API.streamGetString((short) 1, strings, stream) < 0);
    assertTrue(API.streamGetBlob((short) 1, objects, stream) < 0);
    assertTrue(API.streamGetDate((short) 1, ints, stream) < 0);
    assertTrue(API.streamSpaMasks(ints, stream) < 0);
    long[] handle = {99};
    assertTrue(API.streamNew(0, handle) < 0);
    assertEquals(99, handle[0]);
    assertArrayEquals(new int[] {77, 78, 79, 80, 81, 82}, ints);
    assertEquals(7.5, doubles[0], 0);
    assertEquals("kept", strings[0]);
    assertEquals("kept", objects[0]);

    // Short out-arrays: -66 with nothing called (the row stays readable) and nothing written.
    assertEquals(0, query(stream, TestSupport.numbersTable(), "ID = 3", "ID", "VAL"));
    assertEquals(0, API.streamFetch(stream));
    int[] five = {1, 2, 3, 4, 5};
    assertEquals(-66, API.streamGetDate((short) 1, five, stream));
    assertArrayEquals(new int[] {1, 2, 3, 4, 5}, five);
    assertEquals(-66, API.streamGetInteger((short) 1, new int[0], stream));
    assertEquals(-66, API.streamGetDouble((short) 2, new double[0], stream));
    assertEquals(-66, API.streamGetSmallint((short) 1, new short[0], stream));
    assertEquals(-66, API.streamGetFloat((short) 2, new float[0], stream));
    assertEquals(-66, API.streamGetString((short) 1, new String[0], stream));
    assertEquals(-66, API.streamGetBlob((short) 1, new Object[0], stream));
    assertEquals(-66, API.streamColumnCount(new int[0], stream));
    assertEquals(-66, API.streamIsClosed(new int[0], stream));
    assertEquals(-66, API.streamSpaMasks(new int[0], stream));
    assertEquals(-66, API.streamNew(conn, new long[0]));
    double[] value = {0};
    assertEquals(0, API.streamGetDouble((short) 2, value, stream));
    assertEquals(6.0, value[0], 0);
    assertEquals(0, API.streamClose(true, stream));
  }

  static int idFilters(String[] tables, String[] columns, int[] methods, String[] idTables, int[] ids, long stream) {
    int n = tables.length;
    return API.streamSpaCon(tables, columns, methods, new boolean[n], new long[n], idTables, ids, new boolean[n],
                            (short) 1, false, stream);
  }

  static String repeat(char c, int n) { return String.valueOf(c).repeat(n); }

  @Test
  public void spatialConstraintNamesAreCutAtTheirFieldsAndCountsMustFitTheArrays() {
    // Filters of one stream must name one table and column: names equal in their first 225 (table)
    // or 31 (column) characters count as one, a difference within them does not.
    String prefix = repeat('T', 224);
    String column = "SHAPE";
    String[][] sameTables = {{prefix + "A" + repeat('x', 75), prefix + "A" + repeat('y', 75)}};
    String[][] otherTables = {{prefix + "A" + repeat('x', 75), prefix + "B" + repeat('x', 75)}};
    int[] methods = {1, 1};
    String[] idTables = {TestSupport.layerTable(), TestSupport.layerTable()};
    int[] ids = {1, 1};
    assertEquals(FILTER_TABLES_DIFFER,
                 idFilters(otherTables[0], new String[] {column, column}, methods, idTables, ids, stream));
    assertNotEquals(FILTER_TABLES_DIFFER,
                    idFilters(sameTables[0], new String[] {column, column}, methods, idTables, ids, stream));
    String colPrefix = repeat('C', 30);
    String[] tables = {TestSupport.layerTable(), TestSupport.layerTable()};
    assertEquals(FILTER_TABLES_DIFFER,
                 idFilters(tables, new String[] {colPrefix + "A", colPrefix + "B"}, methods, idTables, ids, stream));
    assertNotEquals(FILTER_TABLES_DIFFER,
                    idFilters(tables, new String[] {colPrefix + "Ax", colPrefix + "Ay"}, methods, idTables, ids,
                              stream));

    // Arrays shorter than the tables: -66 before anything is read or sent.
    String[] two = {column, column};
    String[] one = {column};
    List<Object[]> shortCases = List.of(
        new Object[] {"columns", one, new int[2], new boolean[2], new long[2], idTables, ids, new boolean[2]},
        new Object[] {"methods", two, new int[1], new boolean[2], new long[2], idTables, ids, new boolean[2]},
        new Object[] {"truths", two, new int[2], new boolean[1], new long[2], idTables, ids, new boolean[2]},
        new Object[] {"shapes", two, new int[2], new boolean[2], new long[1], idTables, ids, new boolean[2]},
        new Object[] {"isShape", two, new int[2], new boolean[2], new long[2], idTables, ids, new boolean[1]},
        new Object[] {"idTables", two, new int[2], new boolean[2], new long[2], new String[1], ids, new boolean[2]},
        new Object[] {"ids", two, new int[2], new boolean[2], new long[2], idTables, new int[1], new boolean[2]});
    for (Object[] k : shortCases)
      assertEquals((String) k[0], -66,
                   API.streamSpaCon(tables, (String[]) k[1], (int[]) k[2], (boolean[]) k[3], (long[]) k[4],
                                    (String[]) k[5], (int[]) k[6], (boolean[]) k[7], (short) 1, false, stream));
    // Null tables remove the filters.
    assertEquals(0, API.streamSpaCon(null, null, null, null, null, null, null, null, (short) 1, false, stream));
  }

  // Each of these ends the child JVM through the assertion exit naming its argument.
  static void nullSql() { API.streamPrepareSql(null, childStream()); }
  static void nullColumns() { API.streamQuery(null, new String[] {"T"}, null, childStream()); }
  static void nullColumnElement() { API.streamQuery(new String[] {"ID", null}, new String[] {"T"}, null, childStream()); }
  static void nullWhere() { API.streamQuery(new String[] {"ID"}, new String[] {"T"}, null, childStream()); }
  static void nullDeleteTable() { API.streamDelRow(null, 1, childStream()); }
  static void nullInsertTable() { API.streamInsertTable(null, new String[] {"ID"}, childStream()); }
  static void nullUpdateWhere() { API.streamUpdateTable("T", new String[] {"ID"}, null, childStream()); }
  static void nullStringValue() { API.streamSetString((short) 1, null, childStream()); }
  static void nullBlobValue() { API.streamSetBlob((short) 1, null, childStream()); }
  static void nullFilterTable() {
    API.streamSpaCon(new String[] {null}, new String[] {"SHAPE"}, new int[1], new boolean[1], new long[1],
                     new String[] {"T"}, new int[] {1}, new boolean[1], (short) 1, false, childStream());
  }
  static void nullFilterIdTable() {
    API.streamSpaCon(new String[] {"T"}, new String[] {"SHAPE"}, new int[1], new boolean[1], new long[1],
                     new String[] {null}, new int[] {1}, new boolean[1], (short) 1, false, childStream());
  }

  static long childStream() { return newStream(TestSupport.connect()); }

  @Test
  public void nullArgumentsEndTheProcessNamingTheArgument() throws Exception {
    String[][] cases = {{"nullSql", "csql"},
                        {"nullColumns", "ccolumns"},
                        {"nullColumnElement", "ccolumns[j]"},
                        {"nullWhere", "cons->where"},
                        {"nullDeleteTable", "ctable"},
                        {"nullInsertTable", "ctable"},
                        {"nullUpdateWhere", "cwhere"},
                        {"nullStringValue", "cv"},
                        {"nullBlobValue", "cv"},
                        {"nullFilterTable", "jtab"},
                        {"nullFilterIdTable", "jstb"}};
    for (String[] k : cases) TestSupport.assertAssertionExit(TestSupport.runInChild(StreamTest.class, k[0]), k[1]);
  }
}
