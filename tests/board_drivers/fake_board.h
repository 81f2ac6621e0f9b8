#pragma once
// Test view of the board devices the drivers speak to.
#include <cstdint>
#include <string>
#include <vector>

void BoardSetAdc(int value);
bool BoardAdcInitialised();
void BoardFailDevice(const std::string& path);  // its opens fail from now on

std::vector<uint8_t> BoardShiftRegWrites();
std::vector<uint8_t> BoardShiftRegInitBytes();

uint8_t BoardI2cReg(int bus, uint8_t address, int page, uint8_t reg);
void BoardSetI2cReg(int bus, uint8_t address, int page, uint8_t reg, uint8_t value);
// Register writes in order as "page:reg=value" (page -1 for devices without pages).
std::vector<std::string> BoardI2cWrites(int bus, uint8_t address);

std::string BoardGpio(int line);  // value file content, "" when not exported
void BoardSetGpio(int line, const std::string& content);
std::vector<std::string> BoardGpioExports();
