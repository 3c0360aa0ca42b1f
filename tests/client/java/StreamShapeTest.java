import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertTrue;

import com.tuvo.gvb.client.API;
import java.util.TreeSet;
import org.junit.After;
import org.junit.Before;
import org.junit.Test;

/** Streams that insert shapes built by the shape natives and query them through spatial constraints. */
public class StreamShapeTest {
  static final short ID = 1, SHAPE = 2;
  static final int SIDE = 10;  // points (5 + 10 i, 5 + 10 j), id 1 + i + SIDE j
  static final int ENVELOPE = 0;  // the envelope search method

  long conn, stream, cref, shape;
  String table;

  static long made(int rc, long[] out, String what) {
    assertEquals(what, 0, rc);
    return out[0];
  }

  @Before
  public void open() {
    conn = TestSupport.connect();
    stream = StreamTest.newStream(conn);
    table = TestSupport.uniqueName("JSHAPES").toUpperCase();
    TestSupport.makeLayer(conn, table);
    long[] out = {0};
    cref = made(API.crefNew(out), out, "crefNew");
    long li = TestSupport.newLayerInfo();
    try {
      assertEquals(0, API.layersInfo2(table, "SHAPE", li, conn));
      assertEquals(0, API.liGetCoordRef(cref, li));
    } finally {
      API.liFin(li);
    }
    shape = newShape();
  }

  @After
  public void close() {
    API.shapeFin(shape);
    API.crefFin(cref);
    API.streamFin(stream);
    API.connectionFin(conn);
  }

  long newShape() {
    long[] out = {0};
    long s = made(API.shapeNew(out), out, "shapeNew");
    assertEquals(0, API.shapeSetCoordRef(cref, s));
    return s;
  }

  static double x(int id) { return 5 + 10 * ((id - 1) % SIDE); }
  static double y(int id) { return 5 + 10 * ((id - 1) / SIDE); }

  /** Every grid point, and one row more (id 1000) with a NULL shape. */
  void insertGrid() {
    assertEquals(0, API.streamInsertTable(table, new String[] {"ID", "SHAPE"}, stream));
    for (int id = 1; id <= SIDE * SIDE; ++id) {
      assertEquals(0, API.shapeGenPoint(new double[] {x(id), y(id)}, null, null, shape));
      assertEquals(0, API.streamSetInteger(ID, id, stream));
      assertEquals(0, API.streamSetShape(SHAPE, shape, stream));
      assertEquals("row " + id, 0, API.streamExecute(stream));
    }
    assertEquals(0, API.streamSetInteger(ID, 1000, stream));
    assertEquals(0, API.streamSetNull(SHAPE, 8, stream));
    assertEquals(0, API.streamExecute(stream));
    assertEquals(0, API.streamClose(false, stream));
  }

  /** The ids a query with the given filters fetches; every shape read back where it was put. */
  /** Shape filters (envelope method, rows must pass) of the stream's layer. */
  int windowFilters(long[] windows, boolean calcMasks) {
    int n = windows.length;
    String[] tables = new String[n], columns = new String[n];
    boolean[] truths = new boolean[n], isShape = new boolean[n];
    java.util.Arrays.fill(tables, table);
    java.util.Arrays.fill(columns, "SHAPE");
    java.util.Arrays.fill(truths, true);
    java.util.Arrays.fill(isShape, true);
    return API.streamSpaCon(tables, columns, new int[n], truths, windows, new String[0], new int[0], isShape,
                            (short) 1, calcMasks, stream);
  }

  /** The ids a query with the given filters fetches; every shape read back where it was put. */
  TreeSet<Integer> fetchIds(long[] windows) {
    assertEquals(0, API.streamQuery(new String[] {"ID", "SHAPE"}, new String[] {table}, "", stream));
    assertEquals(0, windowFilters(windows, false));
    assertEquals(0, API.streamExecute(stream));
    TreeSet<Integer> ids = new TreeSet<>();
    long read = newShape();
    try {
      int[] id = {0};
      double[] xy = new double[2];
      int rc;
      while ((rc = API.streamFetch(stream)) == 0) {
        assertEquals(0, API.streamGetInteger(ID, id, stream));
        assertEquals(0, API.streamGetShape(SHAPE, read, stream));
        assertEquals(0, API.shapeAllCoords(0, xy, null, null, read));
        assertArrayEquals(new double[] {x(id[0]), y(id[0])}, xy, 1e-6);
        ids.add(id[0]);
      }
      assertEquals(1000, rc);
    } finally {
      API.shapeFin(read);
    }
    assertEquals(0, API.streamClose(true, stream));
    return ids;
  }

  long window(double x0, double y0, double x1, double y1) {
    long w = newShape();
    assertEquals(0, API.shapeGenRect(new double[] {x0, y0, x1, y1}, w));
    return w;
  }

  @Test
  public void shapesGoInAndComeBackThroughWindows() {
    insertGrid();
    long first = window(0, 0, 30, 20), second = window(10, 10, 50, 50);
    try {
      TreeSet<Integer> expected = new TreeSet<>();
      for (int id = 1; id <= SIDE * SIDE; ++id)
        if (x(id) < 30 && y(id) < 20 && x(id) > 10 && y(id) > 10) expected.add(id);
      assertEquals("both windows", expected, fetchIds(new long[] {first, second}));
      TreeSet<Integer> inFirst = new TreeSet<>();
      for (int id = 1; id <= SIDE * SIDE; ++id)
        if (x(id) < 30 && y(id) < 20) inFirst.add(id);
      assertEquals(inFirst, fetchIds(new long[] {first}));

      // The client copies one mask per filter: the native gives it room for all and passes the first.
      assertEquals(0, API.streamQuery(new String[] {"ID"}, new String[] {table}, "", stream));
      assertEquals(0, windowFilters(new long[] {first, second}, true));
      assertEquals(0, API.streamExecute(stream));
      assertEquals(0, API.streamFetch(stream));
      int[] masks = {-7, -8, -9};
      assertEquals(0, API.streamSpaMasks(masks, stream));
      assertNotEquals(-7, masks[0]);
      assertEquals("only out[0] is written", -8, masks[1]);
      assertEquals(-9, masks[2]);
      assertEquals(0, API.streamClose(true, stream));
    } finally {
      API.shapeFin(first);
      API.shapeFin(second);
    }

    // The NULL shape gives 1000 and leaves the caller's shape as it was.
    assertEquals(0, API.streamQuery(new String[] {"SHAPE"}, new String[] {table}, "ID = 1000", stream));
    assertEquals(0, API.streamExecute(stream));
    assertEquals(0, API.streamFetch(stream));
    assertEquals(0, API.shapeGenPoint(new double[] {1, 2}, null, null, shape));
    assertEquals(1000, API.streamGetShape((short) 1, shape, stream));
    double[] xy = new double[2];
    assertEquals(0, API.shapeAllCoords(0, xy, null, null, shape));
    assertArrayEquals(new double[] {1, 2}, xy, 0);
    assertEquals(1000, API.streamFetch(stream));
    assertEquals(0, API.streamClose(true, stream));
  }

  @Test
  public void aFeatureOfTheLayerFiltersByItsIdAndRowsAreDeleted() {
    insertGrid();
    assertEquals(0, API.streamQuery(new String[] {"ID"}, new String[] {table}, "", stream));
    assertEquals(0, API.streamSpaCon(new String[] {table}, new String[] {"SHAPE"}, new int[] {ENVELOPE},
                                     new boolean[] {true}, new long[1], new String[] {table}, new int[] {23},
                                     new boolean[] {false}, (short) 1, false, stream));
    assertEquals(0, API.streamExecute(stream));
    int[] id = {0};
    assertEquals(0, API.streamFetch(stream));
    assertEquals(0, API.streamGetInteger((short) 1, id, stream));
    assertEquals(23, id[0]);
    assertEquals(1000, API.streamFetch(stream));
    assertEquals(0, API.streamClose(true, stream));

    assertEquals(0, API.streamDelRow(table, 23, stream));
    assertEquals(0, API.streamFetchRow(table, 24, new String[] {"ID"}, stream));
    assertEquals(0, API.streamGetInteger((short) 1, id, stream));
    assertEquals(24, id[0]);
    assertTrue(API.streamFetchRow(table, 23, new String[] {"ID"}, stream) != 0);
  }
}
