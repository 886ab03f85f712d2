// The palette generator: six swatches from a base colour, locks, shifts,
// labels, apply and close.

#include "picker/Colors/Faker.h"
#include "picker/Colors/NSColorAdditions.h"
#include "support/Snapshot.h"
#include "picker/Views/ViewsTestSupport.h"

namespace viewstest {
namespace {

// Stands in for the generator's delegate: it counts apply and close callbacks and keeps the
// colours and name from the last apply, so tests can check what the generator handed over.
class ApplyRecorder : public ZNLPaletteGeneratorDelegate {
public:
    void paletteGeneratorDidClose(ZNLPaletteGenerator&) override { ++closes; }
    void paletteGeneratorDidApply(const std::vector<NSColorRef>& c, const std::string& n,
                                  ZNLPaletteGenerator&) override {
        colors = c;
        name = n;
        ++applies;
    }
    std::vector<NSColorRef> colors;
    std::string name;
    int applies = 0, closes = 0;
};

class GeneratorTest : public ViewsTest {
protected:
    // Gives the generator the shared recorder as delegate and the base colour before showing it at
    // (200, 200), then drains the harness so the view has appeared and built its swatches before
    // the test reads them; the test reaches the generator through the returned producer's
    // viewController.
    std::shared_ptr<GeneratorWindowProducer> open(NSColorRef base) {
        auto producer = GeneratorWindowProducer::make();
        auto generator = std::make_shared<ZNLPaletteGenerator>();
        generator->delegate = recorder;
        generator->color = std::move(base);
        producer->viewController = generator;
        producer->show(CGPoint{200, 200});
        h.drain();
        return producer;
    }
    // Hex RGBA text of each swatch in order, a value that compares equal only when every swatch
    // kept its colour.
    std::vector<std::string> hexes(const ZNLPaletteGenerator& g) {
        std::vector<std::string> out;
        for (auto& s : g.swatches()) out.push_back(hexRGBA(*s->color()));
        return out;
    }
    std::shared_ptr<ApplyRecorder> recorder = std::make_shared<ApplyRecorder>();
};

// Swatch 0 must be the base colour itself and swatches 1 to 5 the five palette entries in the same
// order.
TEST_F(GeneratorTest, SixSwatchesStartingFromTheBase) {
    auto base = NSColor::colorWithCalibratedRed(0.2, 0.5, 0.8, 1);
    auto producer = open(base);
    auto& g = *producer->viewController;
    auto swatches = g.swatches();
    ASSERT_EQ(swatches.size(), 6u);
    EXPECT_EQ(swatches[0]->color(), base);
    EXPECT_EQ(g.palette.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(swatches[i + 1]->color(), g.palette[i]);
    const auto names = Faker::Name::firstNames();
    // The name comes from the seeded random source, so it is only checked to be one of the faker's
    // first names.
    EXPECT_NE(std::find(names.begin(), names.end(), g.paletteName->stringValue()), names.end());
    // Each appearance replaces the swatches and resets the locks.
    swatches[2]->toggleLock();
    // Called directly to stand for a second showing of the same generator.
    g.viewWillAppear();
    EXPECT_EQ(g.swatches().size(), 6u);
    for (auto& s : g.swatches()) EXPECT_FALSE(s->locked);
}

TEST_F(GeneratorTest, LockedSwatchesKeepTheirColours) {
    auto producer = open(NSColor::colorWithCalibratedRed(0.9, 0.3, 0.3, 1));
    auto& g = *producer->viewController;
    // Clicking a swatch's button locks it; with all six locked, generating and both shifts must
    // leave every hex as it was.
    for (auto& s : g.swatches()) h.clickView(*s->button);
    EXPECT_TRUE(g.swatches()[0]->locked);
    const auto before = hexes(g);
    h.clickView(*g.buttonForAction("generateButtonPressed:"));
    g.shiftHue(5);
    g.shiftBrightness(-5);
    EXPECT_EQ(hexes(g), before);
    // Unlocked ones take new colours around the base.
    g.swatches()[3]->toggleLock();
    // Only swatch 3 is unlocked now, so it alone may change; the loop checks the other five index
    // by index.
    g.regenerate();
    const auto after = hexes(g);
    for (std::size_t i = 0; i < 6; ++i)
        if (i != 3) {
            EXPECT_EQ(after[i], before[i]) << i;
        }
    EXPECT_NE(after[3], before[3]);
}

TEST_F(GeneratorTest, ShiftsAreClampedWithoutWrapping) {
    auto producer = open(NSColor::colorWithCalibratedRed(1, 0, 0, 1));
    auto& g = *producer->viewController;
    auto s = g.swatches();
    s[0]->setColor(NSColor::colorWithCalibratedHue(0, 0.97, 0.5, 1));
    s[1]->setColor(NSColor::colorWithCalibratedHue(0.5, 0.5, 0.5, 1));
    // Locks swatches 2 to 5 so that only the two colours set above respond to the shifts.
    for (std::size_t i = 2; i < 6; ++i) s[i]->toggleLock();
    // A shift of 5 moves saturation by 0.05: swatch 1 goes from 0.5 to 0.55, while swatch 0 at
    // 0.97 would reach 1.02.
    g.shiftSaturation(5);
    EXPECT_NEAR(s[0]->color()->saturationComponent(), 0.97, 1e-9);  // would leave 0..1: unchanged
    EXPECT_NEAR(s[1]->color()->saturationComponent(), 0.55, 1e-9);
    // Hue moves by 5/360 of the circle: swatch 1 goes from 0.5 to about 0.4861, and swatch 0 at 0
    // would drop below 0, so it stays.
    g.shiftHue(-5);
    EXPECT_NEAR(s[0]->color()->hueComponent(), 0, 1e-9);  // not 355 degrees
    EXPECT_NEAR(s[1]->color()->hueComponent(), 0.5 - 5.0 / 360, 1e-9);
    // Brightness 0.02 less 0.05 would be negative, so swatch 1 keeps 0.02, while swatch 0 at 0.5
    // drops to 0.45.
    s[1]->setColor(NSColor::colorWithCalibratedHue(0.5, 0.5, 0.02, 1));
    g.shiftBrightness(-5);
    EXPECT_NEAR(s[1]->color()->brightnessComponent(), 0.02, 1e-9);
    EXPECT_NEAR(s[0]->color()->brightnessComponent(), 0.45, 1e-9);
}

// The label shows hue in degrees and saturation and brightness in percent; red and mid-grey take
// white text at alpha 0.7, white takes black at 0.4, and the lock button's tint follows the label
// colour.
TEST_F(GeneratorTest, LabelsReadHSBInAContrastingColour) {
    auto view = ZNLPaletteView::make();
    struct Case {
        NSColorRef color;
        const char* text;
        double white, alpha;
    };
    for (const auto& [color, text, white, alpha] :
         {Case{NSColor::colorWithCalibratedRed(1, 0, 0, 1), "HSB: 0, 100, 100", 1, 0.7},
          Case{NSColor::colorWithCalibratedRed(1, 1, 1, 1), "HSB: 0, 0, 100", 0, 0.4},
          Case{NSColor::colorWithCalibratedRed(0.5, 0.5, 0.5, 1), "HSB: 0, 0, 50", 1, 0.7}}) {
        view->setColor(color);
        view->updateLabel();
        EXPECT_EQ(view->colorLabel->stringValue(), text);
        EXPECT_EQ(*view->colorLabel->textColor, *NSColor::colorWithCalibratedWhite(white, alpha)) << text;
        EXPECT_EQ(view->button->contentTintColor, view->colorLabel->textColor);
    }
}

TEST_F(GeneratorTest, ApplyHandsOverTheSixColoursAndTheName) {
    auto producer = open(NSColor::colorWithCalibratedRed(0.2, 0.7, 0.4, 1));
    auto& g = *producer->viewController;
    // A locked swatch is locked before applying to show that locked colours are handed over too.
    g.swatches()[1]->toggleLock();
    h.typeIntoField(*g.paletteName, "Forest", false);
    h.clickView(*g.buttonForAction("applyButtonPressed:"));
    ASSERT_EQ(recorder->applies, 1);
    EXPECT_EQ(recorder->name, "Forest");
    ASSERT_EQ(recorder->colors.size(), 6u);
    // All six swatch colours go to the delegate in swatch order, the base first.
    EXPECT_EQ(recorder->colors,
              (std::vector<NSColorRef>{g.swatches()[0]->color(), g.swatches()[1]->color(), g.swatches()[2]->color(),
                                       g.swatches()[3]->color(), g.swatches()[4]->color(), g.swatches()[5]->color()}));
    // An empty name is passed on as it is, through a direct call rather than the button.
    g.paletteName->setStringValue("");
    g.applyPalette();
    EXPECT_EQ(recorder->name, "");
    h.clickView(*g.buttonForAction("closeButtonPressed:"));
    EXPECT_EQ(recorder->closes, 1);
}

// The producer is dropped at the end of the block, yet the generator must outlive it while its
// window is open; closing the window releases the last owner, so the weak pointer expires.
TEST_F(GeneratorTest, AnOpenGeneratorLivesUntilItsWindowCloses) {
    std::weak_ptr<ZNLPaletteGenerator> generator;
    std::weak_ptr<NSWindow> window;
    {
        auto producer = open(NSColor::colorWithCalibratedRed(0.2, 0.7, 0.4, 1));
        generator = producer->viewController;
        window = producer->window;
    }
    h.drain();
    ASSERT_FALSE(generator.expired());
    window.lock()->performClose();
    h.drain();
    EXPECT_TRUE(generator.expired());
}

TEST_F(GeneratorTest, Snapshot) {
    auto producer = open(NSColor::colorWithCalibratedRed(0.85, 0.35, 0.2, 1));
    producer->viewController->paletteName->setStringValue("Ember");
    // Puts the pointer at a fixed spot before drawing, so the rendered window compares against the
    // stored image the same way each run.
    h.moveMouse({5, 5});
    h.drain();
    auto image = h.renderScreen(producer->window.lock()->frame());
    EXPECT_TRUE(TestSupport::matchesSnapshot(image, "picker/Views/snapshots/palette-generator.png"));
}

}  // namespace
}  // namespace viewstest
