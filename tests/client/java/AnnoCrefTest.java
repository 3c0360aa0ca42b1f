import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;

import com.tuvo.gvb.client.API;
import org.junit.AfterClass;
import org.junit.BeforeClass;
import org.junit.Test;

/** Annotation and coordinate-reference natives: values, axis codes, texts and failure rows. */
public class AnnoCrefTest {
  private static long conn;

  @BeforeClass
  public static void connect() {
    conn = TestSupport.connect();
  }

  @AfterClass
  public static void close() {
    API.connectionFin(conn);
  }

  static long anno() { return ShapeSupport.anno(); }

  static long cref() { return ShapeSupport.cref(); }

  // ---- run in child JVMs ----
  static void nullAnnoText() { API.annoSetText(null, 0); }
  static void nullDescription() { API.crefSetCSysDesc(null, 0); }
  static void nullOffset() { API.annoSetOffset(null, 0); }
  static void nullUnits() { API.crefSetUnit(0, null, 0); }
  static void nullTextOut() { API.annoGetText(null, 0); }

  @Test
  public void aNullArgumentEndsTheProcessNamingIt() throws Exception {
    String[][] cases = {{"nullAnnoText", "ctext"}, {"nullDescription", "cdesc"}, {"nullOffset", "pnts"},
                        {"nullUnits", "pnts"}, {"nullTextOut", "out"}};
    for (String[] c : cases)
      TestSupport.assertAssertionExit(TestSupport.runInChild(AnnoCrefTest.class, c[0]), c[1]);
  }

  @Test
  public void justificationIsOneToNine() {
    long a = anno();
    try {
      int[][] cases = {{1, 0}, {9, 0}, {0, -66}, {10, -66}, {-1, -66}};
      for (int[] c : cases) assertEquals("justification " + c[0], c[1], API.annoSetJust(c[0], a));
      int[] j = {-7};
      assertEquals(0, API.annoGetJust(j, a));
      assertEquals("the last accepted value stays", 9, j[0]);
    } finally {
      API.annoFin(a);
    }
  }

  @Test
  public void annotationValuesComeBack() {
    long a = anno(), copy = anno();
    try {
      assertEquals(0, API.annoSetLevel(3, a));
      assertEquals(0, API.annoSetSymbol(17, a));
      assertEquals(0, API.annoSetOffset(new double[] {1.5, -2.5}, a));
      assertEquals(0, API.annoSetTextSize(new double[] {12, 0.5}, a));
      assertEquals(0, API.annoSetText("Parcel 7", a));
      assertEquals(0, API.annoCopy(a, copy));
      int[] level = {-7}, symbol = {-7};
      double[] offset = ShapeSupport.filled(3), size = ShapeSupport.filled(2);
      String[] text = {null};
      assertEquals(0, API.annoGetLevel(level, copy));
      assertEquals(0, API.annoGetSymbol(symbol, copy));
      assertEquals(0, API.annoGetOffset(offset, copy));
      assertEquals(0, API.annoGetTextSize(size, copy));
      assertEquals(0, API.annoGetText(text, copy));
      assertEquals(3, level[0]);
      assertEquals(17, symbol[0]);
      assertArrayEquals(new double[] {1.5, -2.5, ShapeSupport.SENTINEL}, offset, 0);
      assertArrayEquals(new double[] {12, 0.5}, size, 0);
      assertEquals("Parcel 7", text[0]);
    } finally {
      API.annoFin(a);
      API.annoFin(copy);
    }
  }

  @Test
  public void leaderAndPlacementShapes() {
    long a = anno(), leader = ShapeSupport.line(0, 0, 5, 5), into = ShapeSupport.point(1, 1);
    long shape = ShapeSupport.square(0, 0, 10);
    try {
      // No leader: the caller's shape becomes nil.
      assertEquals(0, API.annoGetLeader(into, a));
      assertEquals(0, ShapeSupport.pointCount(into));
      assertEquals(0, API.annoSetLeader(leader, a));
      assertEquals(0, API.annoGetLeader(into, a));
      boolean[] same = {false};
      assertEquals(0, API.shapeIsEqual(leader, same, into));
      assertTrue(same[0]);
      assertEquals(0, API.annoSetPlacement(leader, a));
      assertEquals(0, API.annoGetPlacement(into, a));
      assertEquals(2, ShapeSupport.pointCount(into));
      // The annotation goes with a shape and comes back from it.
      assertEquals(0, API.annoSetText("label", a));
      assertEquals(0, API.shapeSetAnno(a, shape));
      int[] has = {-7};
      assertEquals(0, API.shapeIsAnno(has, shape));
      assertEquals(1, has[0]);
      long back = anno();
      assertEquals(0, API.shapeGetAnno(back, shape));
      String[] text = {null};
      assertEquals(0, API.annoGetText(text, back));
      assertEquals("label", text[0]);
      API.annoFin(back);
    } finally {
      API.annoFin(a);
      ShapeSupport.fin(leader, into, shape);
    }
  }

  @Test
  public void textsArriveAsModifiedUtf8WithinTheClientsLimit() {
    long a = anno();
    try {
      String[] out = {null};
      String[] kept = {"Straße über €", "a\u0000b", "é".repeat(127), "x".repeat(254)};
      for (String text : kept) {
        assertEquals(text, 0, API.annoSetText(text, a));
        assertEquals(0, API.annoGetText(out, a));
        assertEquals(text, out[0]);
      }
      // The client counts bytes: 128 two-byte characters are 256 of them, 255 plain ones too many.
      String[] refused = {"é".repeat(128), "x".repeat(255)};
      for (String text : refused) {
        assertEquals(-66, API.annoSetText(text, a));
        assertEquals(0, API.annoGetText(out, a));
        assertEquals("x".repeat(254), out[0]);
      }
    } finally {
      API.annoFin(a);
    }
  }

  @Test
  public void theAxisCodeChoosesXyZOrMeasures() {
    long c = cref();
    try {
      assertEquals(0, API.crefSetUnit(0, new double[] {-100, -200, 1000}, c));
      assertEquals(0, API.crefSetUnit(1, new double[] {-50, 10}, c));
      assertEquals(0, API.crefSetUnit(2, new double[] {0, 100}, c));
      for (int axis : new int[] {0, 3, -1}) {
        double[] xy = ShapeSupport.filled(4);
        assertEquals(0, API.crefGetUnit(axis, xy, c));
        assertArrayEquals("axis " + axis, new double[] {-100, -200, 1000, ShapeSupport.SENTINEL}, xy, 1e-9);
      }
      double[] z = ShapeSupport.filled(3), m = ShapeSupport.filled(3);
      assertEquals(0, API.crefGetUnit(1, z, c));
      assertArrayEquals(new double[] {-50, 10, ShapeSupport.SENTINEL}, z, 1e-9);
      assertEquals(0, API.crefGetUnit(2, m, c));
      assertArrayEquals(new double[] {0, 100, ShapeSupport.SENTINEL}, m, 1e-9);

      // A measure range of two values changes the measures alone.
      double[] xyBefore = new double[4], envelopeBefore = new double[4];
      assertEquals(0, API.crefGetUnit(0, xyBefore, c));
      assertEquals(0, API.crefGetRange(0, envelopeBefore, c));
      assertEquals(0, API.crefSetRange(2, new double[] {10, 5000}, c));
      double[] range = ShapeSupport.filled(3);
      assertEquals(0, API.crefGetRange(2, range, c));
      assertTrue(range[0] <= 10 && range[1] >= 5000);
      assertEquals(ShapeSupport.SENTINEL, range[2], 0);
      double[] xyAfter = new double[4], envelopeAfter = new double[4];
      assertEquals(0, API.crefGetUnit(0, xyAfter, c));
      assertEquals(0, API.crefGetRange(0, envelopeAfter, c));
      assertArrayEquals(xyBefore, xyAfter, 0);
      assertArrayEquals(envelopeBefore, envelopeAfter, 0);

      assertEquals(0, API.crefSetRange(1, new double[] {-10, 90}, c));
      assertEquals(0, API.crefGetRange(1, range, c));
      assertTrue(range[0] <= -10 && range[1] >= 90);
      assertEquals(0, API.crefSetRange(0, new double[] {0, 0, 500, 500}, c));
      double[] envelope = ShapeSupport.filled(5);
      assertEquals(0, API.crefGetRange(0, envelope, c));
      assertTrue(envelope[0] <= 0 && envelope[1] <= 0 && envelope[2] >= 500 && envelope[3] >= 500);
      assertEquals(ShapeSupport.SENTINEL, envelope[4], 0);
    } finally {
      API.crefFin(c);
    }
  }

  @Test
  public void theCoordinateSystemByIdAndByDescription() {
    long c = cref(), other = cref();
    try {
      assertEquals(0, API.crefSetCSysID(4326, c));
      int[] id = {-7};
      assertEquals(0, API.crefGetCSysID(id, c));
      assertEquals(4326, id[0]);
      String[] description = {null};
      assertEquals(0, API.crefGetCSysDesc(description, c));
      assertFalse(description[0].isEmpty());
      assertEquals(0, API.crefSetCSysDesc(description[0], other));
      String[] again = {null};
      assertEquals(0, API.crefGetCSysDesc(again, other));
      assertEquals(description[0], again[0]);
      String[] kept = {"kept"};
      assertTrue(API.crefSetCSysDesc("GEOGCS[]", 0) < 0);
      assertTrue(API.crefGetCSysDesc(kept, 0) < 0);
      assertEquals("kept", kept[0]);
    } finally {
      API.crefFin(c);
      API.crefFin(other);
    }
  }

  @Test
  public void shortOutArraysAndShortValueArraysAnswerMinus66() {
    long a = anno(), c = cref();
    try {
      double[] d = ShapeSupport.filled(3);
      String[] noText = new String[0];
      ShapeSupport.Call[] calls = {
          () -> API.annoGetOffset(new double[1], a),
          () -> API.annoGetTextSize(new double[1], a),
          () -> API.annoGetText(noText, a),
          () -> API.annoGetLevel(new int[0], a),
          () -> API.annoNew(new long[0]),
          () -> API.crefNew(new long[0]),
          () -> API.crefGetUnit(0, new double[2], c),
          () -> API.crefGetUnit(1, new double[1], c),
          () -> API.crefGetRange(0, d, c),
          () -> API.crefGetRange(2, new double[1], c),
          () -> API.crefGetCSysDesc(noText, c),
          () -> API.crefGetCSysID(new int[0], c),
          () -> API.annoSetOffset(new double[1], a),
          () -> API.annoSetTextSize(new double[1], a),
          () -> API.crefSetUnit(0, new double[2], c),
          () -> API.crefSetUnit(2, new double[1], c),
          () -> API.crefSetRange(0, new double[3], c),
          () -> API.crefSetRange(1, new double[1], c),
      };
      for (int k = 0; k < calls.length; ++k) {
        assertEquals("case " + k, -66, calls[k].run());
        assertArrayEquals("case " + k, ShapeSupport.filled(3), d, 0);
      }
      double[] offset = ShapeSupport.filled(2);
      assertEquals(0, API.annoGetOffset(offset, a));
      assertArrayEquals("the refused offset changed nothing", new double[] {0, 0}, offset, 0);
    } finally {
      API.annoFin(a);
      API.crefFin(c);
    }
  }

  @Test
  public void aFailedClientCallLeavesTheOutArraysAsSet() {
    double[] d = ShapeSupport.filled(4);
    int[] i = {-7};
    String[] s = {"kept"};
    ShapeSupport.Call[] calls = {
        () -> API.annoGetLevel(i, 0),
        () -> API.annoGetOffset(d, 0),
        () -> API.annoGetText(s, 0),
        () -> API.crefGetUnit(0, d, 0),
        () -> API.crefGetRange(0, d, 0),
        () -> API.crefGetCSysID(i, 0),
    };
    for (int k = 0; k < calls.length; ++k) {
      assertTrue("case " + k, calls[k].run() < 0);
      assertArrayEquals("case " + k, ShapeSupport.filled(4), d, 0);
      assertEquals("case " + k, -7, i[0]);
      assertEquals("case " + k, "kept", s[0]);
    }
  }
}
